/*
 * Pins the exact JSON text that to_json writes for progress messages and for play errors. Both
 * suites pair a value with the literal text expected of it and compare the two as strings, so key
 * order, spacing and the form of numbers all count. A change that yields equivalent JSON in
 * another form fails here.
 */
#include "game/messages.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace larkspur::game {
namespace {

struct ProgressCase {
    const char* name;
    // Built from a StatusProgress, a DownloadProgress or an ExtractProgress; the event key in the
    // text tells which.
    Progress progress;
    const char* json;
};

class ProgressJson : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressJson, IsWrittenByteForByte) {
    EXPECT_EQ(to_json(GetParam().progress), GetParam().json);
}

// JSON has no way to write NaN or an infinity, so the rows below expect null in their place, the
// same as for an unknown remaining time.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Doubles take the shortest digits that read back as the same value: 0.1 + 0.2 gives
// 0.30000000000000004, and a whole number keeps its .0. The counts are integers and must not pass
// through a double, which is exact just up to 2^53: 18446744073709551615 is 2^64 - 1 and has to
// come out digit for digit.
INSTANTIATE_TEST_SUITE_P(
    Variants, ProgressJson,
    testing::Values(
        ProgressCase{"StartingAtFull", StatusProgress{"Starting...", 100.0},
                     R"({"event":"status","text":"Starting...","percent":100.0})"},
        ProgressCase{"ZeroPercent", StatusProgress{"Updating launcher...", 0.0},
                     R"({"event":"status","text":"Updating launcher...","percent":0.0})"},
        ProgressCase{"TextWithEscapes", StatusProgress{"a \"b\" \\ c\nd\te\x01", 40.0},
                     R"({"event":"status","text":"a \"b\" \\ c\nd\te\u0001","percent":40.0})"},
        ProgressCase{"NonAsciiText", StatusProgress{"Caf\xc3\xa9", 12.5},
                     "{\"event\":\"status\",\"text\":\"Caf\xc3\xa9\",\"percent\":12.5}"},
        ProgressCase{"NaNPercent", StatusProgress{"Updating launcher...", NaN},
                     R"({"event":"status","text":"Updating launcher...","percent":null})"},
        ProgressCase{"InfinitePercent", StatusProgress{"x", Inf},
                     R"({"event":"status","text":"x","percent":null})"},
        ProgressCase{
            "ShortestRoundTrip", DownloadProgress{0.1 + 0.2, 1048576.0, 2.5},
            R"({"event":"download","percent":0.30000000000000004,"speed":1048576.0,"remaining":2.5})"},
        ProgressCase{"UnknownRemaining", DownloadProgress{0.0, 512.25, std::nullopt},
                     R"({"event":"download","percent":0.0,"speed":512.25,"remaining":null})"},
        ProgressCase{"NonFiniteDownload", DownloadProgress{-Inf, NaN, NaN},
                     R"({"event":"download","percent":null,"speed":null,"remaining":null})"},
        ProgressCase{"FirstEntry", ExtractProgress{0, 100},
                     R"({"event":"extract","file":0,"count":100})"},
        ProgressCase{
            "HugeCounts", ExtractProgress{18446744073709551614ULL, 18446744073709551615ULL},
            R"({"event":"extract","file":18446744073709551614,"count":18446744073709551615})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ErrorCase {
    const char* name;
    PlayError error;
    const char* json;
};

class PlayErrorJson : public testing::TestWithParam<ErrorCase> {};

TEST_P(PlayErrorJson, IsWrittenByteForByte) {
    EXPECT_EQ(to_json(GetParam().error), GetParam().json);
}

// The kind decides whether there is a message key. Busy drops a message even if one was set, while
// launch keeps the key for an empty one. System messages may hold bytes that are not UTF-8; the
// lone \xff is replaced by U+FFFD, the bytes ef bf bd, so that the text stays valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PlayErrorJson,
    testing::Values(
        ErrorCase{"Busy", PlayError::busy(), R"({"kind":"busy"})"},
        ErrorCase{"BusyIgnoresStrayMessage", PlayError{PlayError::Kind::busy, "x"},
                  R"({"kind":"busy"})"},
        ErrorCase{"Offline", PlayError::offline("Could not resolve host: example.invalid"),
                  R"({"kind":"offline","message":"Could not resolve host: example.invalid"})"},
        ErrorCase{"Download", PlayError::download("the download stalled"),
                  R"({"kind":"download","message":"the download stalled"})"},
        ErrorCase{"Install", PlayError::install("unsafe path in archive: ..\\\"x\""),
                  R"({"kind":"install","message":"unsafe path in archive: ..\\\"x\""})"},
        ErrorCase{"NotInstalled", PlayError::not_installed(), R"({"kind":"notInstalled"})"},
        ErrorCase{"Launch", PlayError::launch("Permission denied"),
                  R"({"kind":"launch","message":"Permission denied"})"},
        ErrorCase{"EmptyMessageKeepsKey", PlayError::launch(""),
                  R"({"kind":"launch","message":""})"},
        ErrorCase{"InvalidUtf8FromTheSystem", PlayError::install("bad \xff name"),
                  "{\"kind\":\"install\",\"message\":\"bad \xef\xbf\xbd name\"}"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace larkspur::game
