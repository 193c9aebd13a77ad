// Uses the installed libraries as another project would.
#include <quarn/lumet/lumet.h>
#include <quarn/sorvendExample/arrayPerformance.h>
#include <quarn/tessil/channel.h>

#include <iostream>
// By its bare name, as consumers written before the quarn/sorvendExample/ prefix include it.
#include <longArrayMonitor.h>

int main() {
    using namespace quarn;
    lumet::shared_vector<lumet::int64> values(3, 7);
    lumet::shared_vector<const lumet::int64> frozen = lumet::freeze(values);
    bool local = static_cast<bool>(tessil::getChannelProviderRegistry()->getProvider("local"));
    sorvend::ArrayPerformancePtr record = sorvend::ArrayPerformance::create("consumer", 4, 0.0);
    bool made = static_cast<bool>(record);
    if (record) record->destroy();
    // No such provider: the client says so and is not made.
    bool refused = !sorvend::LongArrayMonitor::create("noSuchProvider", "consumer", 2, 0.0);
    if (frozen.size() == 3 && frozen[2] == 7 && local && made && refused)
        std::cout << "consumer ok\n";
    return 0;
}
