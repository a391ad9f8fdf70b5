// Checking a downloaded update takes the memory of the files it reads, not the largest size an
// installer may have: the updater and the telephone check an update of a few megabytes on a
// machine with little memory to spare.
#include "update/Manifest.h"
#include "update/Signature.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hvn {
namespace {

TEST(VerifyUpdateMemory, ASmallUpdateIsCheckedWithLittleMemoryToSpare) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
    QByteArray publisher, secret;
    ASSERT_TRUE(MakeKeyPair(&publisher, &secret));
    QTemporaryDir dir;
    const QString installer = dir.filePath("halvern-1.2.0.run");
    const QByteArray content = QByteArray("#!/bin/sh\nversion=\"1.2.0\"\n") + QByteArray(4000, 'x');
    const QByteArray manifest = MakeManifest(content, 1, 2, 0);
    for (const auto& [path, bytes] :
         {std::pair{installer, content}, std::pair{installer + ".manifest", manifest},
          std::pair{installer + ".manifest.sig", SignData(manifest, secret)}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The address space as it is now and 48 MB more, nothing beyond.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (48 << 20);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
        try {
            UpdateManifest m;
            QString why;
            const bool ok = VerifyUpdate(installer, installer + ".manifest",
                                         installer + ".manifest.sig", publisher, 1001002, &m, &why);
            ::_exit(ok ? 0 : 1);
        } catch (...) {
            ::_exit(2);  // out of memory
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the check died (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: out of memory, 3: no limit";
#endif
}

}  // namespace
}  // namespace hvn
