// Placeholder until the network provider lands: "tcp" exists but reaches no server.
#include "../builtinProviders.h"

namespace quarn::tessil {
ChannelProviderPtr createTcpProvider() { return ChannelProviderPtr(); }
}  // namespace quarn::tessil
