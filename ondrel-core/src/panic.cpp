/*
 * Turns a message into a thrown Panic, so control never comes back to the caller.
 */
#include "ondrel/panic.hpp"

namespace ondrel {

void panic(const std::string& what) { throw Panic(what); }

}  // namespace ondrel
