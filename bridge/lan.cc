#include "lan.h"

#include "log.h"

namespace hue {

volatile sig_atomic_t l_lanSignalPending = 0;

namespace {
extern "C" void onSigusr1(int) { l_lanSignalPending = 1; }
}  // namespace

void hue_installLanSignal() { std::signal(SIGUSR1, onSigusr1); }

void signale_handler(int sig) { HUE_DEBUG(1, "hue recv signal:%d", sig); }

}  // namespace hue
