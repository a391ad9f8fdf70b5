#pragma once
// Who may have a password checked, and how urgently. A password check costs an Argon2id hash
// (tens of milliseconds of a core and 64 MiB), so a flood of registrations must not crowd out
// the telephones whose owners log in:
//
// - New accounts: per source address a bucket of `createBurst`, refilled at `createPerSecond`.
// - Password checks of existing accounts: per source address a bucket of `checksBurst`,
//   refilled at `checksPerSecond`.
// - Wrong passwords: per source address a bucket of `guessBurst` (refilled at
//   `guessesPerSecond`); an address that used it up has no password checked until it refills.
//   Per account a bucket of `accountGuessBurst`: when wrong guesses from elsewhere used it up,
//   only the addresses the account logged in from before (the last four) have that account's
//   password checked, so that a guesser slows down the guessing, not the owner.
// - The order of the checks: known accounts from addresses without recent wrong passwords
//   first, then new accounts, then the rest (see DirectoryService).
// The tables are bounded and forget idle entries.
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <optional>

namespace hvn::server {

struct LoginGuardConfig {
    double createPerSecond = 0.2;
    int createBurst = 5;
    double checksPerSecond = 5;
    int checksBurst = 30;
    double guessesPerSecond = 0.1;
    int guessBurst = 5;
    double accountGuessesPerSecond = 0.2;
    int accountGuessBurst = 10;
    qint64 idleMs = 10LL * 60 * 1000;
    int maxAddresses = 262144;
    int maxAccounts = 1048576;
};

enum class LoginClass { Known = 0, New = 1, Suspect = 2 };
inline constexpr int kLoginClasses = 3;

class LoginGuard {
  public:
    explicit LoginGuard(LoginGuardConfig config = {}) : config_(config) {}

    // The class of a password check for `email` from `address`, or nothing when it is refused
    // (dropped: the telephone repeats it). `create`: the account does not exist yet.
    std::optional<LoginClass> Admit(std::uint32_t address, const QString& email, bool create,
                                    qint64 now, const char** why);
    void Failed(std::uint32_t address, const QString& email, qint64 now);
    void Succeeded(std::uint32_t address, const QString& email, qint64 now);
    void Sweep(qint64 now);

    quint64 Refused() const { return refused_; }

  private:
    struct Bucket {
        double level = 0;
        qint64 atMs = 0;
        bool Take(double rate, int burst, qint64 now, double n = 1);
        bool Has(double rate, int burst, qint64 now, double n);
        bool Full(double rate, int burst, qint64 now);
        void Refill(double rate, int burst, qint64 now);
    };
    struct Address {
        Bucket create, checks, guesses;
        qint64 lastMs = 0;
    };
    struct Account {
        Bucket guesses;
        std::array<std::uint32_t, 4> trusted{};
        int trustedCount = 0;
        qint64 lastMs = 0;
        bool Trusts(std::uint32_t a) const;
    };
    Address* AddressOf(std::uint32_t address, qint64 now);
    Account* AccountOf(const QString& email, qint64 now, bool create);

    LoginGuardConfig config_;
    QHash<std::uint32_t, Address> addresses_;
    qint64 lastCrowdSweepMs_ = 0;
    QHash<QString, Account> accounts_;
    quint64 refused_ = 0;
};

}  // namespace hvn::server
