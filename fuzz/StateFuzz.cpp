// The state files as a hand, a crash or another program may leave them: every reader either takes
// the file or refuses it with an error, and never crashes. The first byte picks the file.
#include "Async/BoundedChecks.hpp"
#include "Config/BridgeOptions.hpp"
#include "Mcp/TokenStore.hpp"
#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingStore.hpp"
#include "Uploads/FinalPaths.hpp"
#include "Uploads/UploadFolder.hpp"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace Tovra::Bridge;

namespace {

// One data folder for the whole run, user-only as the daemon wants it; emptied before each input.
const std::filesystem::path& dataFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovra-fuzz-state-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& folder = dataFolder();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
    }
    static const char* const names[] = {"tokens.json", "pairings.json", "bridge.json", "upload.json"};
    const std::size_t which = data[0] % 4;
    write(folder / names[which], data + 1, size - 1);
    try {
        switch (which) {
        case 0:
            (void)Mcp::TokenStore::Load(folder);
            break;
        case 1:
            (void)Pairing::PairingStore::Load(folder);
            break;
        case 2:
            (void)Pairing::BridgeIdentity::LoadOrCreate(folder);
            break;
        default: {
            static const auto checks = std::make_shared<Async::BoundedChecks>(std::chrono::seconds(5));
            auto options = std::make_shared<Config::BridgeOptions>();
            options->DataDir = folder;
            Uploads::UploadFolder upload(options, Uploads::FinalPaths::Opener(), checks);
            (void)upload.Read();
            break;
        }
        }
    } catch (const std::exception&) {
        // A refused file is a plain error; only a crash is a finding.
    }
    return 0;
}
