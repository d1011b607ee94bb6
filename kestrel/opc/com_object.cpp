/*
 * Keeps a process-wide atomic count of live ComObject instances.
 */
#include "kestrel/opc/com_object.h"

namespace kestrel {

namespace {
std::atomic<long> g_live_objects{0};
}

long LiveComObjects() {
    return g_live_objects.load();
}

namespace detail {
void CountComObject(int delta) {
    g_live_objects.fetch_add(delta);
}
}  // namespace detail

}  // namespace kestrel
