#pragma once

#include "Protocol/RawJson.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Storage {

// Reading the JSON state files of the data folder (tokens, pairings, the bridge identity).
//
// A parsed value tree keeps only the last of a repeated member, so a wrong or null value in
// a shadowed occurrence would pass unseen. This document keeps every occurrence in file
// order: the stores hold each one to the record's rules, and the last one counts.
//
// Reading is strict: one JSON value and white space around it, no comments, no trailing
// commas, at most 64 levels of nesting, well-formed UTF-8; a leading UTF-8 byte-order mark
// is skipped. Faults are raised as Protocol::JsonError.
class StateFileJson {
public:
    StateFileJson() = delete;

    // The document: every member occurrence in file order, numbers as written, string texts
    // wiped when a value goes away.
    using Value = Protocol::RawJson;
    using Member = Protocol::RawJson::Member;

    // The largest state file read; a larger one is refused rather than read into memory.
    static constexpr std::size_t MaxFileBytes = 16 * 1024 * 1024;

    // The whole file, or nothing when no file is there. Something other than a regular file (a
    // FIFO, a device) or a file of more than MaxFileBytes is refused with InvalidDataError, never
    // waited on or read without end. Any other failure of the file system is raised as
    // std::filesystem::filesystem_error.
    static std::optional<std::string> ReadFileIfExists(const std::filesystem::path& path);

    static Value Parse(std::string_view text);

    // --- binding helpers: each raises Protocol::JsonError naming the member ---

    // Refuses the first member whose name is not among `declared` (exact names).
    static void RefuseUndeclared(const Value& object, std::span<const std::string_view> declared);

    // Every occurrence of `name` in `object`, in file order.
    static std::vector<const Value*> Occurrences(const Value& object, std::string_view name);

    // A string (a null is refused).
    static const std::string& AsString(const Value& value, std::string_view member);
    // A plain integer literal within the 32-bit signed range.
    static std::int32_t AsInt32(const Value& value, std::string_view member);
    static const Value& AsObject(const Value& value, std::string_view member);
    static const std::vector<Value>& AsArray(const Value& value, std::string_view member);

    [[noreturn]] static void Missing(std::string_view member);

    // A required member: every occurrence a string (a null is refused), the last one counts.
    static std::string RequiredString(const Value& object, std::string_view name);
    // An optional member: every occurrence a string or null (absent), the last one counts.
    static std::optional<std::string> OptionalString(const Value& object, std::string_view name);

    // The common shape of the list stores' files: one object with exactly the members "version"
    // and `listName` (the last occurrence of each counts, every occurrence is checked), the
    // version a 32-bit integer, the list an array whose elements `readItem` turns into items.
    // Nothing for a document that is JSON null.
    template <class Item>
    struct VersionedList {
        std::int32_t Version = 0;
        std::vector<Item> Items;
    };
    template <class ReadItem>
    static auto ReadVersionedList(const Value& root, std::string_view listName, ReadItem readItem)
        -> std::optional<VersionedList<decltype(readItem(root))>> {
        using Item = decltype(readItem(root));
        if (root.IsNull()) {
            return std::nullopt;
        }
        const Value& object = AsObject(root, "(root)");
        const std::string_view declared[] = {"version", listName};
        RefuseUndeclared(object, declared);
        const auto versions = Occurrences(object, "version");
        const auto lists = Occurrences(object, listName);
        if (versions.empty()) {
            Missing("version");
        }
        if (lists.empty()) {
            Missing(listName);
        }
        VersionedList<Item> file;
        for (const Value* v : versions) {
            file.Version = AsInt32(*v, "version");
        }
        for (const Value* v : lists) {
            std::vector<Item> items;
            for (const Value& element : AsArray(*v, listName)) {
                items.push_back(readItem(element));
            }
            file.Items = std::move(items);
        }
        return file;
    }

    // Wipes a text that held secrets (a file's content, a serialised file) in place.
    static void Wipe(std::string& text) noexcept;
};

} // namespace Tovra::Bridge::Storage
