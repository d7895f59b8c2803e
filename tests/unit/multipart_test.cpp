// The streaming multipart reader: framing, part heads, and the same result however the body is cut.
#include "common/multipart.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tolvane::multipart {
namespace {

/// Records what the reader finds as text: "[form|file]data|" per part.
class Transcript : public Sink {
public:
    std::string text;
    int stopAtPart = -1;  ///< partBegin of this part (0-based) returns false
    int parts = 0;

    bool partBegin(const PartHead& head) override {
        text += "[" + std::string(head.formName()) + "|" + std::string(head.fileBaseName()) + "]";
        // The index is compared before it is counted up, so stopAtPart = 1 refuses the second
        // part, and -1 matches no part. The head has been written by then, so a refused part still
        // shows in the transcript.
        return parts++ != stopAtPart;
    }
    bool partData(std::string_view bytes) override {
        // An empty piece would leave no trace in the text, so this is the only place that catches
        // a reader handing one over.
        EXPECT_FALSE(bytes.empty());
        // Pieces are joined without a mark between them. The transcript therefore doesn't depend
        // on how the reader splits the data, which lets one expected text serve for all cuts.
        text += bytes;
        return true;
    }
    bool partEnd() override {
        // The bar shows that the part was properly ended: "[a|]1|" is a complete part, "[a|]1" one
        // whose closing delimiter was never confirmed.
        text += "|";
        return true;
    }
};

struct Outcome {
    std::string transcript;
    Status status;
};

/// Feeds `body` in pieces of the given sizes (cycled), then finishes.
Outcome read(std::string_view body, const std::vector<std::size_t>& sizes, int stopAtPart = -1) {
    Reader r("XyZ");
    Transcript t;
    t.stopAtPart = stopAtPart;
    Status s = Status::more;
    // Feeding stops at the first status other than more, so bytes after that piece never reach the
    // reader. The sizes must not be empty or zero: a zero would never move `at` forward.
    for (std::size_t i = 0, at = 0; at < body.size() && s == Status::more; ++i) {
        std::size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
        s = r.feed(body.substr(at, n), t);
        at += n;
    }
    // The status comes from finish() and not from the last feed(). Only finish() can turn a body
    // that still wants more into malformed, and it must keep an earlier done or stopped.
    return {t.text, r.finish()};
}

std::string part(std::string_view disposition, std::string_view data) {
    // The final line break belongs to the next delimiter and not to the data, so the result has to
    // be followed by another part or by "--XyZ--" to be a whole body.
    return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" + std::string(data) + "\r\n";
}

TEST(Multipart, BodiesReadTheSameHoweverTheyAreCut) {
    // Body bytes that look like parts of a delimiter, and a NUL.
    static constexpr char kBytes[] = "\x89PNG\r\n\x1a\n\0\r\n-\r\n--XyZZ\r\n--Xy\r\n--XyZ-x";
    // The length is given because the bytes contain a NUL, at which a plain conversion would stop;
    // the -1 leaves out the literal's own terminator.
    const std::string png(kBytes, sizeof kBytes - 1);
    struct Row {
        std::string name, body, want;
        Status status;
    };
    // A boundary run on into other characters, like "--XyZZ" or "--XyZ-x", stays data, but one
    // followed by a blank and then junk ends the part and makes the body malformed. The row cut
    // off in a part shows the hold-back: of 16 bytes the last 6 are kept, one fewer than the 7 of
    // "\r\n--XyZ", since they could begin a delimiter, so only "abcdefghij" comes out.
    const Row rows[] = {
        {"a file and a field", part("form-data; name=\"files\"; filename=\"a.png\"", png) +
                                   part("form-data; name=meta", "{\"a\":1}") + "--XyZ--\r\n",
         "[files|a.png]" + png + "|[meta|]{\"a\":1}|", Status::done},
        {"preamble and epilogue are skipped", "junk\r\n--XyZ is not it\r\n--XyZ\nmore\r\n" + part("form-data; name=a", "1") +
                                                  "--XyZ--\r\nepilogue --XyZ\r\n",
         "[a|]1|", Status::done},
        {"blanks after a boundary", "--XyZ \t \r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",
         "[a|]v|", Status::done},
        {"empty body and no head", "--XyZ\r\n\r\n\r\n--XyZ\r\n\r\nx\r\n--XyZ--", "[|]|[|]x|", Status::done},
        {"folded header line",
         "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"files\";\r\n\tfilename=b.png\r\nX-Other: 1\r\n\r\nq\r\n--XyZ--",
         "[files|b.png]q|", Status::done},
        {"no parts at all", "--XyZ--\r\n", "", Status::done},
        {"cut off in a part", "--XyZ\r\nContent-Disposition: form-data; name=files; filename=a.png\r\n\r\nabcdefghijklmnop",
         "[files|a.png]abcdefghij", Status::malformed},
        {"cut off before the closing dashes", part("form-data; name=a", "1") + "--XyZ", "[a|]1", Status::malformed},
        {"empty body", "", "", Status::malformed},
        {"no boundary anywhere", "just text\r\n", "", Status::malformed},
        {"bare line feeds", "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--", "", Status::malformed},
        {"bare line feed after a later boundary", part("form-data; name=a", "1") + "--XyZ\n\r\nv\r\n--XyZ--", "[a|]1|",
         Status::malformed},
        {"junk after a later boundary", part("form-data; name=a", "1") + "--XyZ  x\r\n\r\nv\r\n--XyZ--", "[a|]1|",
         Status::malformed},
        {"header line without a colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--", "",
         Status::malformed},
        {"continuation as the first line", "--XyZ\r\n folded\r\n\r\nv\r\n--XyZ--", "", Status::malformed},
        {"head too large", "--XyZ\r\nX-Big: " + std::string(kMaxPartHead, 'a') + "\r\n\r\nv\r\n--XyZ--", "",
         Status::malformed},
    };
    // The fixed seed gives the same cuts in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first size hands over a body of up to that many bytes in one piece, and {1} puts a
        // cut between all neighbouring bytes, so delimiters and heads are split at each possible
        // place.
        std::vector<std::vector<std::size_t>> cuts = {{1 << 20}, {1}, {2}, {3}, {7}};
        // Three sizes are used in turn, up to 13, 5 and 40 bytes. The + 1 keeps them above zero,
        // which read() needs to make progress.
        for (int i = 0; i < 20; ++i) cuts.push_back({rng() % 13 + 1, rng() % 5 + 1, rng() % 40 + 1});
        for (const auto& sizes : cuts) {
            auto got = read(row.body, sizes);
            EXPECT_EQ(got.transcript, row.want) << "piece size " << sizes[0];
            EXPECT_EQ(got.status, row.status) << "piece size " << sizes[0];
        }
    }
}

TEST(Multipart, DispositionParameters) {
    struct Row {
        std::string name, disposition, want;
    };
    // A disposition that can't be parsed, with a name given twice or a quote left open, yields
    // neither name nor file name. One of another type loses only its form name, so the attachment
    // row still reports a.png.
    const Row rows[] = {
        {"base name of a relative path", R"(form-data; name="files"; filename="../evil.png")", "[files|evil.png]"},
        {"unescaped Windows path", R"(form-data; name="files"; filename="C:\dir\a.png")", "[files|a.png]"},
        {"escaped quote", R"(form-data; name="fi\"les"; filename="x.png")", "[fi\"les|x.png]"},
        {"type and names in any case", R"(Form-Data; NAME=files; FileName=y.png)", "[files|y.png]"},
        {"RFC 2231 value", "form-data; name*=UTF-8''f%69les; filename=\"z.png\"", "[files|z.png]"},
        {"not form-data", R"(attachment; name="files"; filename="a.png")", "[|a.png]"},
        {"name given twice", R"(form-data; name="a"; name="b")", "[|]"},
        {"unterminated quote", R"(form-data; name="files)", "[|]"},
        {"trailing semicolon", R"(form-data; name=files;)", "[files|]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = read(part(row.disposition, "d") + "--XyZ--", {1 << 20});
        // Each part carries the one data byte "d", so the row's head text is followed by "d|".
        EXPECT_EQ(got.transcript, row.want + "d|");
        // A bad disposition only empties the names; the part is still delivered and the body still
        // ends as done.
        EXPECT_EQ(got.status, Status::done);
    }
}

TEST(Multipart, SinkCanStopTheReader) {
    std::string body = part("form-data; name=a", "1") + part("form-data; name=b", "2") + "--XyZ--";
    auto got = read(body, {5}, 1);
    // After the refusal neither the "2" nor a closing bar may appear: the sink gets no partData
    // and no partEnd for the part it turned down.
    EXPECT_EQ(got.transcript, "[a|]1|[b|]");
    EXPECT_EQ(got.status, Status::stopped);
}

TEST(Multipart, BoundaryFromContentType) {
    struct Row {
        std::string name, contentType;
        std::optional<std::string> want;
    };
    // The limit is inclusive: 70 characters pass and 71 don't. Quotes are removed while the blank
    // and colon inside them are kept, and a boundary given twice is refused, so neither value
    // wins.
    const Row rows[] = {
        {"form-data", "multipart/form-data; boundary=----WebKitFormBoundaryu7", "----WebKitFormBoundaryu7"},
        {"mixed, quoted, any case", "Multipart/Mixed; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
        {"70 characters", "multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"no boundary", "multipart/form-data", std::nullopt},
        {"empty boundary", "multipart/form-data; boundary=\"\"", std::nullopt},
        {"boundary twice", "multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"other type", "application/octet-stream; boundary=a", std::nullopt},
        {"no type", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(boundaryOf(row.contentType), row.want);
    }
}

}  // namespace
}  // namespace tolvane::multipart
