#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Tovra::Bridge::Uploads {

// The outcome of checking the file names an agent gave for an upload: the final path of each
// file in the order of the names, or why they cannot be uploaded, naming the first bad name by
// its position when the fault is one name's.
class UploadCheck {
public:
    struct Ok {
        std::vector<std::string> Paths;
        bool operator==(const Ok&) const = default;
    };
    struct Invalid {
        std::optional<std::int32_t> Index;
        std::string Reason;
        bool operator==(const Invalid&) const = default;
    };

    UploadCheck(Ok ok) : value_(std::move(ok)) {}
    UploadCheck(Invalid invalid) : value_(std::move(invalid)) {}

    const std::variant<Ok, Invalid>& Value() const noexcept { return value_; }
    const Ok* AsOk() const noexcept { return std::get_if<Ok>(&value_); }
    const Invalid* AsInvalid() const noexcept { return std::get_if<Invalid>(&value_); }

    bool operator==(const UploadCheck&) const = default;

private:
    std::variant<Ok, Invalid> value_;
};

} // namespace Tovra::Bridge::Uploads
