// Uses the installed libraries as another project would.
#include <iostream>

#include <arrayPerformance.h>
#include <quarn/lumet/lumet.h>
#include <quarn/tessil/channel.h>

int main() {
    using namespace quarn;
    lumet::shared_vector<lumet::int64> values(3, 7);
    lumet::shared_vector<const lumet::int64> frozen = lumet::freeze(values);
    bool local = static_cast<bool>(tessil::getChannelProviderRegistry()->getProvider("local"));
    sorvend::ArrayPerformancePtr record = sorvend::ArrayPerformance::create("consumer", 4, 0.0);
    bool made = static_cast<bool>(record);
    if (record) record->destroy();
    if (frozen.size() == 3 && frozen[2] == 7 && local && made) std::cout << "consumer ok\n";
    return 0;
}
