// Thread names through pthread_setname_np; Linux keeps 15 bytes and the terminating zero.
#include "host/ThreadName.h"

#include <pthread.h>

namespace {
constexpr std::size_t kNameBytes = 15;
}

void NameThisThread(const std::string& utf8) {
    pthread_setname_np(pthread_self(), CutAtCharacter(utf8, kNameBytes).c_str());
}

std::string ThisThreadName() {
    char name[kNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return std::string();
    }
    return name;
}
