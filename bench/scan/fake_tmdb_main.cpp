// The tests' fake TMDB as a stand-alone process for the scan bench: listens on 127.0.0.1 on a free port, prints
// its base URL (for VIDLOOM_TMDB_BASE) on the first line, answers at once, and on SIGTERM or SIGINT prints how many
// requests it received and exits.
#include <csignal>
#include <iostream>

#include "support/fake_tmdb.h"

int main() {
    // Block the stop signals before the fake starts its threads, so only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    vidloom::testing::FakeTmdb tmdb;
    std::cout << tmdb.base_url() << std::endl;

    int received = 0;
    sigwait(&stop, &received);
    std::cout << "requests: " << tmdb.service().requests().size() << std::endl;
    return 0;
}
