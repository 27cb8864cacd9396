#pragma once

// Small helpers of the state-file tests: read and write a file whole, its mode and inode,
// the names in a folder, how a store refused a file.

#include "Storage/InvalidDataError.hpp"
#include "Protocol/JsonError.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace Tovra::Bridge::Testing {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

inline ino_t inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// How a store refused its file: the error's text, and whether a fault of the JSON reader
// travels along as its nested cause.
struct Refusal {
    std::string What;
    bool NestedJsonFault = false;
};

// Runs `load`, which should refuse the file with Storage::InvalidDataError; nothing when it did
// not throw. Any other exception passes through.
template <class Load>
std::optional<Refusal> refusalOf(Load load) {
    try {
        load();
    } catch (const Storage::InvalidDataError& e) {
        Refusal refusal{e.what()};
        try {
            std::rethrow_if_nested(e);
        } catch (const Protocol::JsonError&) {
            refusal.NestedJsonFault = true;
        }
        return refusal;
    }
    return std::nullopt;
}

} // namespace Tovra::Bridge::Testing
