; Installer of Tolvane Studio for 64-bit Windows 10 and 11, built by scripts/make-release.sh with
; Debian's makensis:
;   makensis -DVERSION=4.8 -DEXE=<tolvane-studio.exe> -DNOTICES=<THIRD-PARTY-NOTICES.txt>
;            -DOUTFILE=<setup.exe> [-DSIDE_BITMAP=<164 x 314 .bmp>] packaging/windows/installer.nsi
;
; A per-user install: the program goes into the user's local programs folder, shortcuts and the
; Apps & features entry into the user's own Start menu and registry, so no administrator prompt.
; The user's data folder (%APPDATA%\TolvaneStudio) is never touched by an install; the uninstaller
; asks before removing it and keeps it unless told otherwise (and always when silent, /S).

!macro REQUIRE_DEFINE name
  !ifndef ${name}
    !error "define ${name} (see the top of this file)"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE EXE
!insertmacro REQUIRE_DEFINE NOTICES
!insertmacro REQUIRE_DEFINE OUTFILE

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user

!define PRODUCT "Tolvane Studio"
!define PROGRAM "tolvane-studio.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TolvaneStudio"
; The class of the program's hidden notification-area window: WM_CLOSE to it quits the program the
; way its Quit menu item does (WM_CLOSE comes from WinMessages.nsh, through MUI2.nsh).
!define RUNNING_WINDOW_CLASS "TolvaneStudioTray"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An earlier install's folder wins, so an update lands where the old version is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
; A file that can't be written (the program still running) offers Retry or Cancel, never Ignore.
AllowSkipFiles off

VIProductVersion "${VERSION}.0.0"
VIFileVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PRODUCT}"

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${__FILEDIR__}\tolvane-studio.ico"
!define MUI_UNICON "${__FILEDIR__}\tolvane-studio.ico"
!define MUI_ABORTWARNING
!ifdef SIDE_BITMAP
  ; 164 x 314, beside the welcome and finish pages
  !define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_BITMAP}"
!endif
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} ${VERSION} for your Windows account: no administrator rights are needed.$\r$\n$\r$\nIf ${PRODUCT} is running, it is closed first. Your overlays, settings and images stay as they are.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed. Start it from the Start menu; while it runs, its icon sits in the notification area by the clock.$\r$\n$\r$\nThe dashboard opens in your web browser."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Asks every running copy to quit and waits for it (up to 10 s each); the program saves as it goes,
; so nothing is lost. Used by the installer and the uninstaller alike.
!macro CLOSE_RUNNING_COPY un
Function ${un}CloseRunningCopy
  Push $0
  Push $1
  retry:
    StrCpy $1 0
  next:
    FindWindow $0 "${RUNNING_WINDOW_CLASS}"
    StrCmp $0 0 done
    DetailPrint "Closing the running ${PRODUCT}..."
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=3000
  wait:
    IsWindow $0 0 next
    Sleep 200
    IntOp $1 $1 + 1
    IntCmp $1 50 0 wait 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running.$\r$\n$\r$\nClick Close in its dashboard (or Quit in the menu of its icon by the clock), then click Retry." /SD IDCANCEL IDRETRY retry
    Abort "${PRODUCT} is still running."
  done:
    ; The window goes with the process; give Windows a moment to release the program file.
    Sleep 300
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPY ""
!insertmacro CLOSE_RUNNING_COPY "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  Call CloseRunningCopy
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM}" "${EXE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0 SW_SHOWNORMAL "" "Open the ${PRODUCT} dashboard"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Desktop shortcut" SecDesktop
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0 SW_SHOWNORMAL "" "Open the ${PRODUCT} dashboard"
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  Call un.CloseRunningCopy
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only an empty folder goes: anything the user put there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The data folder holds the user's overlays, settings, images and connections: keep it unless
  ; the user says otherwise. Silent uninstalls keep it.
  IfFileExists "$APPDATA\TolvaneStudio\*.*" 0 kept
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove your ${PRODUCT} data (overlays, settings, images and connections)?$\r$\n$\r$\n$APPDATA\TolvaneStudio$\r$\n$\r$\nChoose No to keep it for a later install." /SD IDNO IDNO kept
  RMDir /r "$APPDATA\TolvaneStudio"
  kept:
SectionEnd
