#pragma once

// The two kinds of JSON that commands send to the page: progress messages on
// a command's progress channel, and the error object a failed `play` rejects
// with. Both are written compactly, tag first, fields in a fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace larkspur::game {

struct StatusProgress {
    std::string text;
    double percent = 0.0;
};

struct DownloadProgress {
    double percent = 0.0;
    double speed = 0.0;               // bytes per second, smoothed
    std::optional<double> remaining;  // seconds
};

struct ExtractProgress {
    std::uint64_t file = 0;  // zero-based entry index
    std::uint64_t count = 0;
};

using Progress = std::variant<StatusProgress, DownloadProgress, ExtractProgress>;

// {"event":"status","text":...,"percent":...} and so on.
std::string to_json(const Progress& progress);

struct PlayError {
    enum class Kind { busy, offline, download, install, notInstalled, launch };

    Kind kind = Kind::busy;
    std::string message;  // not written for busy and notInstalled

    static PlayError busy() { return {Kind::busy, {}}; }
    static PlayError offline(std::string message) { return {Kind::offline, std::move(message)}; }
    static PlayError download(std::string message) { return {Kind::download, std::move(message)}; }
    static PlayError install(std::string message) { return {Kind::install, std::move(message)}; }
    static PlayError not_installed() { return {Kind::notInstalled, {}}; }
    static PlayError launch(std::string message) { return {Kind::launch, std::move(message)}; }

    bool operator==(const PlayError&) const = default;
};

// {"kind":"offline","message":...}, or {"kind":"busy"} without a message.
std::string to_json(const PlayError& error);

}  // namespace larkspur::game
