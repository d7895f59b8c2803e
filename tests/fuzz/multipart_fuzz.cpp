// Fuzz target of the streaming multipart reader. The first line of the input is a Content-Type
// value (its boundary, when usable, replaces the default), the next byte a piece size, the rest
// the body. The body is read whole and in pieces; both reads must find exactly the same parts.
#include "common/multipart.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tolvane::multipart;

/// Records the events as text and checks their order.
class Transcript : public Sink {
public:
    std::string text;
    bool inPart = false;

    bool partBegin(const PartHead& head) override {
        if (inPart) std::abort();
        inPart = true;
        text += '[';
        text += head.formName();
        text += '|';
        text += head.fileBaseName();
        text += ']';
        return true;
    }
    bool partData(std::string_view bytes) override {
        if (!inPart || bytes.empty()) std::abort();
        text += bytes;
        return true;
    }
    bool partEnd() override {
        if (!inPart) std::abort();
        inPart = false;
        text += '|';
        return true;
    }
};

Status readAll(std::string_view boundary, std::string_view body, std::size_t piece, Transcript& t) {
    Reader r(boundary);
    Status s = Status::more;
    for (std::size_t at = 0; at < body.size() && s == Status::more; at += piece)
        s = r.feed(body.substr(at, piece), t);
    Status end = r.finish();
    if (s != Status::more && end != s) std::abort();
    if (end == Status::more) std::abort();
    return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t eol = input.find('\n');
    if (eol == std::string_view::npos || eol + 1 >= input.size()) return 0;
    std::string boundary = "XyZ";
    if (auto b = boundaryOf(input.substr(0, eol))) {
        if (b->empty() || b->size() > kMaxBoundary) std::abort();
        boundary = *b;
    }
    std::size_t piece = static_cast<unsigned char>(input[eol + 1]) % 97 + 1;
    std::string_view body = input.substr(eol + 2);

    Transcript whole, cut;
    Status a = readAll(boundary, body, body.size() + 1, whole);
    Status b = readAll(boundary, body, piece, cut);
    if (a != b || whole.text != cut.text) std::abort();
    if (a == Status::done && whole.inPart) std::abort();
    return 0;
}
