#pragma once

// Reads what the stand-in game (support/fake_game.cpp) wrote about its start.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace larkspur::fixtures {

struct GameRecord {
    std::string working_folder;
    std::string command_line;  // Windows only: as the system gave it
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<int> descriptors;  // open when the game started

    // The value of the first entry named exactly `name`.
    std::optional<std::string> variable(const std::string& name) const {
        for (const auto& entry : environment) {
            if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        }
        return std::nullopt;
    }
};

inline std::optional<GameRecord> read_game_record(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    GameRecord record;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("cwd=")) record.working_folder = line.substr(4);
        if (line.starts_with("cmdline=")) record.command_line = line.substr(8);
        if (line.starts_with("arg=")) record.arguments.push_back(line.substr(4));
        if (line.starts_with("env=")) record.environment.push_back(line.substr(4));
        if (line.starts_with("fd=")) record.descriptors.push_back(std::stoi(line.substr(3)));
    }
    return record;
}

}  // namespace larkspur::fixtures
