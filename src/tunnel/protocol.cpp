// Placeholder until the codec lands.
#include "tunnel/protocol.hpp"
