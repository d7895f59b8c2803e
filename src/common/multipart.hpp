// Streaming reader of multipart bodies (multipart/form-data, multipart/mixed): parts come out one
// after another as their heads and slices of their bodies, so a body of any size is read in
// bounded memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::multipart {

/// Longest boundary a body may use (RFC 2046).
inline constexpr std::size_t kMaxBoundary = 70;
/// Largest head (the header lines) of one part.
inline constexpr std::size_t kMaxPartHead = 64 * 1024;
/// Most blanks allowed between a boundary and its line end.
inline constexpr std::size_t kMaxBoundaryPadding = 1024;

/// The boundary of a request body from its Content-Type, when that is "multipart/form-data" or
/// "multipart/mixed" (any case) with a boundary parameter of 1 to kMaxBoundary characters.
std::optional<std::string> boundaryOf(std::string_view contentType);

/// The last component of a file name, with "/" and "\" both taken as separators (a file name
/// from a Windows browser may carry its folder): trailing separators are dropped, and a drive
/// prefix ("C:") left in front of the name goes too. Empty for an empty name.
std::string_view baseName(std::string_view filename);

/// What a part's head says about it.
struct PartHead {
    /// The Content-Disposition type in lower case ("form-data"); empty when the header is
    /// missing or malformed (its parameters are then empty too).
    std::string disposition;
    std::string name;      ///< the disposition's name parameter
    std::string filename;  ///< the disposition's filename parameter, as sent

    /// The form field name: `name` of a form-data disposition, else empty.
    std::string_view formName() const;
    /// baseName of `filename`; empty when there is no file name.
    std::string_view fileBaseName() const { return baseName(filename); }
};

/// Receives what the reader finds, in body order: partBegin, any number of partData, partEnd.
/// Returning false from any call stops the reader.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool partBegin(const PartHead& head) = 0;
    virtual bool partData(std::string_view bytes) = 0;
    virtual bool partEnd() = 0;
};

enum class Status {
    more,       ///< the closing boundary hasn't come yet
    done,       ///< the closing boundary came; anything after it is ignored
    malformed,  ///< the body breaks the multipart framing (or, from finish, ends too soon)
    stopped,    ///< the sink returned false
};

/// Reads one body. Holds at most one part head, plus a boundary's length of body bytes between
/// two calls; part bodies are handed on as they arrive. CRLF line ends, as RFC 2046 requires.
class Reader {
public:
    explicit Reader(std::string_view boundary);

    /// Reads the next bytes of the body. Once the result is not `more`, later calls return the
    /// same result without reading.
    Status feed(std::string_view bytes, Sink& sink);

    /// The body has ended: `done` when the closing boundary came, else the earlier failure or
    /// `malformed` for a body cut off before its end.
    Status finish();

private:
    enum class State { preamble, boundaryLine, head, body, finished };

    Status run(Sink& sink);
    /// Finds the next boundary delimiter in buf_ from pos_, passing body bytes before it to the
    /// sink while in a part. Returns false when more input is needed.
    bool scanToDelimiter(Sink& sink, bool& failed);
    /// Settles the result `s` for good and lets the buffer go.
    Status end(Status s);

    std::string delim_;  ///< CRLF "--" boundary
    std::string buf_;    ///< bytes not yet consumed
    std::size_t pos_ = 0;        ///< first byte of buf_ not consumed yet
    std::size_t headScan_ = 0;   ///< how far buf_ was searched for the end of a part head
    std::size_t padding_ = 0;    ///< blanks after the boundary being checked
    bool seenPart_ = false;
    State state_ = State::preamble;
    bool inPart_ = false;
    Status status_ = Status::more;
};

}  // namespace tolvane::multipart
