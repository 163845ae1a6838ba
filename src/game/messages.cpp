#include "game/messages.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace larkspur::game {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann writes the shortest text that reads back to the same double and
// keeps ".0" on whole values; non-finite values have no JSON form.
Json number(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
    return value ? number(*value) : Json(nullptr);
}

std::string_view kind_name(PlayError::Kind kind) {
    switch (kind) {
        case PlayError::Kind::busy:
            return "busy";
        case PlayError::Kind::offline:
            return "offline";
        case PlayError::Kind::download:
            return "download";
        case PlayError::Kind::install:
            return "install";
        case PlayError::Kind::notInstalled:
            return "notInstalled";
        case PlayError::Kind::launch:
            return "launch";
    }
    return "";
}

struct ProgressWriter {
    Json operator()(const StatusProgress& status) const {
        Json json;
        json["event"] = "status";
        json["text"] = status.text;
        json["percent"] = number(status.percent);
        return json;
    }
    Json operator()(const DownloadProgress& download) const {
        Json json;
        json["event"] = "download";
        json["percent"] = number(download.percent);
        json["speed"] = number(download.speed);
        json["remaining"] = optional_number(download.remaining);
        return json;
    }
    Json operator()(const ExtractProgress& extract) const {
        Json json;
        json["event"] = "extract";
        json["file"] = extract.file;
        json["count"] = extract.count;
        return json;
    }
};

// Texts come from the system, libcurl or libzip and need not be valid UTF-8;
// invalid bytes become U+FFFD rather than making the message unwritable.
std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const Progress& progress) {
    return dump(std::visit(ProgressWriter{}, progress));
}

std::string to_json(const PlayError& error) {
    Json json;
    json["kind"] = kind_name(error.kind);
    if (error.kind != PlayError::Kind::busy && error.kind != PlayError::Kind::notInstalled) {
        json["message"] = error.message;
    }
    return dump(json);
}

}  // namespace larkspur::game
