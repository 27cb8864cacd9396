/*
 * Draws random connection ids, with a newly built generator for each call.
 */
#include "Registry/ConnectionId.hpp"

#include <boost/uuid/random_generator.hpp>

namespace Tovra::Bridge::Registry {

ConnectionId NewConnectionId() { return boost::uuids::random_generator()(); }

} // namespace Tovra::Bridge::Registry
