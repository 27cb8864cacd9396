namespace Tovra::Bridge::Protocol { int placeholder() { return 0; } }
