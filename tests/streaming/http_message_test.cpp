/*
 * Runs the HTTP request parser, the assembler that gathers a request from pieces, and the response
 * writer on literal byte strings, with no socket involved. The parsing tests build a request from
 * one complete string and compare the pieces it yields, including what comes out of cut-off or
 * oddly ended input. The validity tests then ask the same request type whether such input is
 * acceptable, so parsing and judging are pinned separately. The assembler tests depend on call
 * order: bytes are appended until the status leaves Incomplete, then take() hands them over and
 * resets the status.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "streaming/http_message.hpp"

namespace brixolt::net {

// The request keeps its header fields and body private; the parser's tests read
// them through this friend.
struct HTTPRequestProbe {
    // Both accessors return references into the request, so the request must outlive their use.
    static const std::unordered_map<std::string, std::string>& headers(const HTTPRequest& r) {
        return r.headers_;
    }
    static const std::string& body(const HTTPRequest& r) { return r.body_; }
};

namespace {

using namespace std::string_literals;
using Headers = std::unordered_map<std::string, std::string>;

// One message and the exact pieces expected from it. The expected headers are the stored map,
// compared byte for byte, so a CR or blank kept in a name or value has to be written out here,
// although getHeader() would trim it from a value.
struct ParseCase {
    // Becomes the suffix of the generated test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    std::string message;
    std::string method;
    std::string target;
    std::string version;
    Headers headers;
    std::string body;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name in place
// of the whole struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class HTTPRequestParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HTTPRequestParse, YieldsRequestLineHeadersAndBody) {
    const ParseCase& c = GetParam();
    const HTTPRequest request(c.message);
    EXPECT_EQ(request.getMethod(), c.method);
    EXPECT_EQ(request.getTarget(), c.target);
    EXPECT_EQ(request.getVersion(), c.version);
    EXPECT_EQ(HTTPRequestProbe::headers(request), c.headers);
    EXPECT_EQ(HTTPRequestProbe::body(request), c.body);
}

// The request line splits at blanks and the version runs up to a CR. A delimiter that never comes
// leaves the field running to the end: "HELLO\r\n\r\n" has no blank, so all nine bytes become the
// method, and with bare LF line ends the version keeps both LFs. None of these inputs is an error
// at this stage.
INSTANTIATE_TEST_SUITE_P(
    Messages, HTTPRequestParse,
    ::testing::Values(
        ParseCase{"Simple", "GET / HTTP/1.1\r\nHost: cam\r\n\r\n",
                  "GET", "/", "HTTP/1.1", {{"Host", "cam"}}, ""},
        ParseCase{"BodyAfterEmptyLine", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                  "POST", "/x", "HTTP/1.1", {{"Content-Length", "3"}}, "abc"},
        ParseCase{"BodyKeepsItsLineEnds", "POST / HTTP/1.1\r\n\r\na\r\n\r\nb",
                  "POST", "/", "HTTP/1.1", {}, "a\r\n\r\nb"},
        ParseCase{"EndsInCrWithoutLf", "GET / HTTP/1.1\r\nHost: cam\r\n\r",
                  "GET", "/", "HTTP/1.1", {{"Host", "cam"}}, ""},
        ParseCase{"NoEmptyLine", "GET / HTTP/1.1\r\n", "GET", "/", "HTTP/1.1", {}, ""},
        ParseCase{"HeaderBlockCutOff", "GET / HTTP/1.1\r\nHost: cam\r\nAccept: x",
                  "GET", "/", "HTTP/1.1", {{"Host", "cam"}, {"Accept", "x"}}, ""},
        ParseCase{"BareLfLineEnds", "GET / HTTP/1.1\n\n", "GET", "/", "HTTP/1.1\n\n", {}, ""},
        ParseCase{"NoBlank", "HELLO\r\n\r\n", "HELLO\r\n\r\n", "", "", {}, ""},
        ParseCase{"NoVersion", "GET /other", "GET", "/other", "", {}, ""},
        ParseCase{"Empty", "", "", "", "", {}, ""},
        ParseCase{"NoBlankAfterColonKeepsCr", "GET / HTTP/1.1\r\nHost:cam\r\n\r\n",
                  "GET", "/", "HTTP/1.1", {{"Host", "cam\r"}}, ""},
        ParseCase{"TwoBlanksAfterColon", "GET / HTTP/1.1\r\nHost:  cam\r\n\r\n",
                  "GET", "/", "HTTP/1.1", {{"Host", " cam"}}, ""},
        ParseCase{"RepeatedNameKeepsLast", "GET / HTTP/1.1\r\nX: 1\r\nX: 2\r\n\r\n",
                  "GET", "/", "HTTP/1.1", {{"X", "2"}}, ""},
        ParseCase{"LineWithoutColon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                  "GET", "/", "HTTP/1.1", {{"NoColon\r", ""}}, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(HTTPRequest, RequestLineIsValidOnlyWithTokensAndAVersionEndedByCrLf) {
    // The check looks at form, not at a supported version, so HTTP/2.0 passes. It also needs the
    // line end itself: "HTTP/1.1\r" is refused although the version text before the CR is well
    // formed.
    const std::pair<std::string, bool> cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"DELETE /shutdown HTTP/1.0\r\n", true},
        {"GET / HTTP/2.0\r\nHost: cam\r\n\r\n", true},
        {"GET / HTTP/1.1\n\n", false},                        // the version holds the LFs
        {"GET / HTTP/1.1\nSet-Cookie: a=1\r\n\r\n", false},  // a field smuggled into it
        {"GET / HTTP/1.1\r", false},                          // CR without LF
        {"GET / HTTP/1.1 x\r\n\r\n", false},
        {"GET / HTTP/11\r\n\r\n", false},
        {"GET / http/1.1\r\n\r\n", false},
        {"GET /other\r\n\r\n", false},
        {"GET  HTTP/1.1\r\n\r\n", false},                    // empty target
        {" / HTTP/1.1\r\n\r\n", false},                      // empty method
        {"G\x7f / HTTP/1.1\r\n\r\n", false},
        {"", false},
    };
    for (const auto& [message, valid] : cases) {
        EXPECT_EQ(HTTPRequest(message).hasValidRequestLine(), valid) << message;
    }
}

TEST(HTTPRequest, HeaderLookupIgnoresCaseAndSurroundingBlanks) {
    const HTTPRequest request("GET / HTTP/1.1\r\nsec-fetch-site:  cross-site \r\nOrigin:null\r\n\r\n");
    EXPECT_EQ(request.getHeader("Sec-Fetch-Site"), "cross-site");
    EXPECT_EQ(request.getHeader("ORIGIN"), "null");  // its CR is dropped too
    EXPECT_EQ(request.getHeader("Host"), "");
}

TEST(HTTPRequest, FieldIsMalformedWithABlankInItsNameOrAControlByteInItsValue) {
    // The case with a NUL in its value needs the s suffix: a plain literal converts to std::string
    // only up to the first NUL, which would cut the message off after "Host: c".
    const std::pair<std::string, bool> cases[] = {
        {"GET / HTTP/1.1\r\nHost: cam\r\nAccept:\t*/*\r\n\r\n", true},  // a tab is a blank
        {"GET / HTTP/1.1\r\nHost:cam\r\n\r\n", true},   // its line's CR is no part of the value
        {"GET / HTTP/1.1\nHost: cam\n\n", true},
        {"GET / HTTP/1.1\r\nNoColon \r\n\r\n", true},     // no field name to judge
        {"GET / HTTP/1.1\r\nHost : cam\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n Host: cam\r\n\r\n", false},  // a folded line
        {"GET / HTTP/1.1\r\nHost: cam\r\n evil\r\n\r\n", false},  // a value folded onto the next line
        {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost\t: cam\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: c\0am\r\n\r\n"s, false},
        {"GET / HTTP/1.1\r\nHost: c\ram\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: cam\r\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: \x1b[31m\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", false},
    };
    for (const auto& [message, well_formed] : cases) {
        EXPECT_EQ(HTTPRequest(message).hasWellFormedHeaderFields(), well_formed) << message;
    }
}

TEST(HTTPRequest, CountsFieldsOfANameWhateverTheirCase) {
    // Two of the three values are equal and the names differ in case, so neither merging
    // duplicates nor comparing names exactly would give 3. The header map cannot give this count,
    // as a repeated name keeps just its last value there.
    const HTTPRequest request("GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\nHOST: a\r\nOrigin: o\r\n\r\n");
    EXPECT_EQ(request.headerCount("Host"), 3u);
    EXPECT_EQ(request.headerCount("origin"), 1u);
    EXPECT_EQ(request.headerCount("Sec-Fetch-Site"), 0u);
}

TEST(RequestAssembler, CompleteExactlyWhenTheEmptyLineArrivesWhereverTheBytesSplit) {
    // The empty line appears as CR LF CR LF, LF LF and CR LF LF. In all three its last byte is the
    // last byte of the request.
    for (const std::string request : {"GET / HTTP/1.1\r\nHost: cam\r\n\r\n", "GET / HTTP/1.1\n\n",
                                      "GET / HTTP/1.1\r\n\n"}) {
        // Splits run from 1 to size - 1, so both pieces hold at least one byte and the first
        // always lacks the final LF. That is why it must report Incomplete at every split.
        for (std::size_t split = 1; split < request.size(); ++split) {
            RequestAssembler assembler;
            EXPECT_EQ(assembler.append(request.data(), split), RequestAssembler::Status::Incomplete);
            EXPECT_EQ(assembler.append(request.data() + split, request.size() - split),
                      RequestAssembler::Status::Complete);
            EXPECT_EQ(assembler.take(), request);
            // Taking the bytes readies the assembler for another request.
            EXPECT_EQ(assembler.status(), RequestAssembler::Status::Incomplete);
        }
    }
}

TEST(RequestAssembler, GrowingPastTheCapIsTooLargeEvenWhenComplete) {
    RequestAssembler assembler;
    const std::string header_line = "X: " + std::string(1000, 'a') + "\r\n";
    // Each appended line is 1005 bytes and starts with X, so repeating it never forms an empty
    // line. The loop can therefore end only by passing the cap, not by completing.
    while (assembler.append(header_line.data(), header_line.size()) == RequestAssembler::Status::Incomplete) {
    }
    EXPECT_EQ(assembler.status(), RequestAssembler::Status::TooLarge);
    // The bytes past the cap are handed back too, not cut off.
    EXPECT_GT(assembler.take().size(), RequestAssembler::max_size);

    // The empty line ends at byte 18, well inside the cap, but the total is max_size + 18. Size
    // takes precedence over completeness.
    const std::string big = "GET / HTTP/1.1\r\n\r\n" + std::string(RequestAssembler::max_size, 'b');
    EXPECT_EQ(assembler.append(big.data(), big.size()), RequestAssembler::Status::TooLarge);
}

HTTPResponse response(const std::string& version, int code, const std::string& text) {
    HTTPResponse r;
    r.setVersion(version);
    r.setStatusCode(code);
    r.setStatusText(text);
    return r;
}

TEST(HTTPResponse, SerialisesStatusLineFieldsAndEmptyLine) {
    EXPECT_EQ(response("HTTP/1.1", 404, "Not Found").serialize(), "HTTP/1.1 404 Not Found\r\n\r\n");
    // The blank after the version is written even when the version is empty.
    EXPECT_EQ(response("", 200, "OK").serialize(), " 200 OK\r\n\r\n");
    // A version copied from a request with bare LF line ends is sent as it came.
    EXPECT_EQ(response("HTTP/1.1\n\n", 405, "Method Not Allowed").serialize(),
              "HTTP/1.1\n\n 405 Method Not Allowed\r\n\r\n");

    HTTPResponse with_field = response("HTTP/1.0", 200, "OK");
    with_field.setValue("Pragma", "cache");
    with_field.setValue("Pragma", "no-cache");
    EXPECT_EQ(with_field.serialize(), "HTTP/1.0 200 OK\r\nPragma: no-cache\r\n\r\n");
}

}  // namespace
}  // namespace brixolt::net
