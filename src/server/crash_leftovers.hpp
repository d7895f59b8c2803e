// Start-up sweep of what a crash (a kill, a power cut) leaves behind of the program's writes.
#pragma once

namespace tolvane {

struct App;

/// Every file the program writes, and how a crash or a full disk can't leave it torn:
///
///   settings.json, connections.json, news-cache.json   temporary "<name>.tmp", flushed, renamed over
///   library/<image>                                   received as library/.upload-<stamp>.part, renamed
///   overlays/<id>/                                    received as overlays/.upload-<stamp>.part, extracted
///                                                     into overlays/.<id>.importing, swapped in (the old
///                                                     folder waits as overlays/.<id>.old until then)
///   <export root>/<name> <time>/ (stills, timeline,   staged whole in <export root>/.export-<owner>-<n>,
///     instructions)                                   renamed into place
///   cloudflared(.exe)                                 downloaded as cloudflared(.exe).part, renamed
///   app.log                                           appended line by line; holds only the current run
///
/// A failed write removes its own temporary file; this sweep removes what a crash left: the
/// temporary files, half uploads and staging folders, and it finishes a half-swapped pack. Called
/// by newApp before anything is served.
void sweepCrashLeftovers(const App& app);

}  // namespace tolvane
