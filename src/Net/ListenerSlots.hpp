#pragma once

// Private to the HTTP server frame: the connections one listener holds open, and which of them a
// newcomer may displace once all slots are taken.

#include <cstddef>

namespace Tovra::Bridge::Net {

// The open connections of one listener, up to a cap. A connection without a request in flight (it
// waits for its first byte or its next head, reads a head, or has an error answer to deliver and
// then lingers) waits in line; at the cap a newcomer displaces the one that has waited longest.
// So the slots go to connections that make progress, not to whoever holds a socket: a local
// process without credentials cannot keep every slot with sockets that trickle a head or sit
// idle. A connection with a request in flight is never displaced; when every connection has one,
// the newcomer is refused.
//
// Used only on the server's executor, which runs one handler at a time: no lock, and nothing here
// allocates, so a request pays two pointer moves for its place in line.
class ListenerSlots {
public:
    // One connection's place: counted from Hold until Leave, its displacement, or its hand-off.
    class Holder {
    public:
        Holder() = default;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        // Waits in line from now on; one already waiting keeps its place.
        void Wait();
        // A request in flight: out of the line, never displaced.
        void Busy();
        // Gives the slot back (the connection ends or is handed over); nothing when it holds none.
        void Leave();

    protected:
        ~Holder() { Leave(); }
        // A newcomer took the slot: the connection must close now. Its slot is no longer counted.
        virtual void Displaced() = 0;

    private:
        friend class ListenerSlots;
        ListenerSlots* slots_ = nullptr; // while it holds a slot
        Holder* previous_ = nullptr;
        Holder* next_ = nullptr;
        bool waiting_ = false;
    };

    enum class Admission {
        Taken,     // below the cap
        Displaced, // at the cap: the connection that waited longest was closed for this one
        Refused,   // at the cap, every connection with a request in flight
    };

    explicit ListenerSlots(std::size_t capacity) : capacity_(capacity) {}
    ListenerSlots(const ListenerSlots&) = delete;
    ListenerSlots& operator=(const ListenerSlots&) = delete;

    // A slot for a new connection, counted from now on unless refused; the connection takes it
    // with Hold.
    Admission Take();
    // The new connection holds the slot Take counted for it, waiting for its first byte.
    void Hold(Holder& holder);

    [[nodiscard]] std::size_t Count() const { return count_; }
    [[nodiscard]] std::size_t Capacity() const { return capacity_; }

private:
    void append(Holder& holder);
    void unlink(Holder& holder);

    std::size_t capacity_;
    std::size_t count_ = 0;
    Holder* first_ = nullptr; // waited longest
    Holder* last_ = nullptr;
};

} // namespace Tovra::Bridge::Net
