// Deploys the bundled tools into $TMPDIR, as the product does at its start, while no
// file this process writes may grow past the byte count given as its argument.
// tst_deployment runs it to watch a tool copy that cannot be finished.

#include "process/tooldeployment.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;

    // A write past the limit must fail (EFBIG) rather than kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[1], nullptr, 10);
    const rlimit fileSize { limit, limit };
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        return 3;

    deployTools();
    return 0;
}
