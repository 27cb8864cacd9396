#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace Tovra::Bridge::Native {

// The host role of tovra-browser, as a browser starts it: the arguments begin with the calling
// extension's origin.
class NativeHostEntry {
public:
    NativeHostEntry() = delete;

    // Answers one request on standard input and output and returns the exit code: 0, or 1 when
    // the host itself failed (after one last NATIVE_ERROR frame, when it can still be written).
    // Standard output carries that frame and nothing else: the host writes through a private,
    // close-on-exec copy of it, and descriptors 0, 1 and 2 point at /dev/null from the start, so
    // no console text of any component and no started program can reach the browser's pipes.
    static boost::asio::awaitable<int> RunAsync(std::vector<std::string> args);
};

} // namespace Tovra::Bridge::Native
