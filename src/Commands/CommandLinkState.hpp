#pragma once

namespace Tovra::Bridge::Commands {

// What the command book knows of one link. It lives inside the link object (ICommandLink owns
// it), so it is made with the link and dies with it: a new link never inherits an old one's
// state. Every field is guarded by the command book's lock.
struct CommandLinkState {
    // The link can carry commands (the extension answered READY).
    bool Ready = false;
    // The link has ended; once set it never clears.
    bool Closed = false;
};

} // namespace Tovra::Bridge::Commands
