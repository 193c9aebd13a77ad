// Factories of the built-in providers, called once each by the registry.
#pragma once

#include "quarn/tessil/channel.h"

namespace quarn::tessil {

// "local": channels to the records of this process's RecordDatabase.
ChannelProviderPtr createLocalProvider();
// "tcp": channels to records served by a ChannelServer.
ChannelProviderPtr createTcpProvider();

}  // namespace quarn::tessil
