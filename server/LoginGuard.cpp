#include "server/LoginGuard.h"

#include <algorithm>

namespace hvn::server {

void LoginGuard::Bucket::Refill(double rate, int burst, qint64 now) {
    if (atMs == 0) {
        level = burst;
    } else {
        level = std::min<double>(burst, level + rate * std::max<qint64>(0, now - atMs) / 1000.0);
    }
    atMs = now;
}

bool LoginGuard::Bucket::Take(double rate, int burst, qint64 now, double n) {
    Refill(rate, burst, now);
    if (level < n) return false;
    level -= n;
    return true;
}

bool LoginGuard::Bucket::Has(double rate, int burst, qint64 now, double n) {
    Refill(rate, burst, now);
    return level >= n;
}

bool LoginGuard::Bucket::Full(double rate, int burst, qint64 now) {
    Refill(rate, burst, now);
    return level >= burst - 0.001;
}

bool LoginGuard::Account::Trusts(std::uint32_t a) const {
    for (int i = 0; i < trustedCount; ++i)
        if (trusted[static_cast<size_t>(i)] == a) return true;
    return false;
}

LoginGuard::Address* LoginGuard::AddressOf(std::uint32_t address, qint64 now) {
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        if (addresses_.size() >= config_.maxAddresses && now - lastCrowdSweepMs_ >= 1000) {
            // Crowded (a flood of forged sources): whoever was not heard of for a minute makes
            // room.
            lastCrowdSweepMs_ = now;
            for (auto i = addresses_.begin(); i != addresses_.end();)
                i = now - i->lastMs > 60000 ? addresses_.erase(i) : std::next(i);
        }
        if (addresses_.size() >= config_.maxAddresses) return nullptr;
        it = addresses_.insert(address, Address{});
    }
    it->lastMs = now;
    return &*it;
}

LoginGuard::Account* LoginGuard::AccountOf(const QString& email, qint64 now, bool create) {
    auto it = accounts_.find(email);
    if (it == accounts_.end()) {
        if (!create || accounts_.size() >= config_.maxAccounts) return nullptr;
        it = accounts_.insert(email, Account{});
    }
    it->lastMs = now;
    return &*it;
}

std::optional<LoginClass> LoginGuard::Admit(std::uint32_t address, const QString& email,
                                            bool create, qint64 now, const char** why) {
    Address* a = AddressOf(address, now);
    // A full table even so: the addresses seen already keep their place; another one may
    // have an existing account's password checked last, but makes no new account.
    if (!a) {
        if (create) {
            ++refused_;
            *why = "too many addresses at once";
            return std::nullopt;
        }
        return LoginClass::Suspect;
    }
    if (create) {
        if (!a->create.Take(config_.createPerSecond, config_.createBurst, now)) {
            ++refused_;
            *why = "too many new accounts from this address";
            return std::nullopt;
        }
        return LoginClass::New;
    }
    Account* acc = AccountOf(email, now, false);
    const double rate = config_.guessesPerSecond, accRate = config_.accountGuessesPerSecond;
    const int burst = config_.guessBurst, accBurst = config_.accountGuessBurst;
    if (acc && acc->Trusts(address)) {
        // An address this account logged in from: only its own wrong passwords hold it back.
        if (!a->guesses.Has(rate, burst, now, 1)) {
            ++refused_;
            *why = "too many wrong passwords from this address";
            return std::nullopt;
        }
        return LoginClass::Known;
    }
    // Every check from elsewhere holds one wrong guess of the address and of the account until
    // it turns out right (given back then), so that checks in flight count too.
    const bool clean =
        a->guesses.Full(rate, burst, now) && (!acc || acc->guesses.Full(accRate, accBurst, now));
    if (!a->guesses.Take(rate, burst, now)) {
        ++refused_;
        *why = "too many wrong passwords from this address";
        return std::nullopt;
    }
    if (acc && !acc->guesses.Take(accRate, accBurst, now)) {
        a->guesses.level += 1;
        ++refused_;
        *why = "too many wrong passwords for this account";
        return std::nullopt;
    }
    if (!a->checks.Take(config_.checksPerSecond, config_.checksBurst, now)) {
        a->guesses.level += 1;
        if (acc) acc->guesses.level += 1;
        ++refused_;
        *why = "too many password checks from this address";
        return std::nullopt;
    }
    return clean ? LoginClass::Known : LoginClass::Suspect;
}

void LoginGuard::Failed(std::uint32_t address, const QString& email, qint64 now) {
    Account* acc = AccountOf(email, now, true);
    if (acc && acc->Trusts(address)) {
        // A trusted address took nothing when it was admitted.
        if (Address* a = AddressOf(address, now))
            a->guesses.Take(config_.guessesPerSecond, config_.guessBurst, now);
        return;
    }
    // The first wrong guess for an account not known here yet: counted now.
    if (acc && acc->guesses.atMs == 0)
        acc->guesses.Take(config_.accountGuessesPerSecond, config_.accountGuessBurst, now);
}

void LoginGuard::Succeeded(std::uint32_t address, const QString& email, qint64 now) {
    Account* acc = AccountOf(email, now, true);
    // A trusted address took nothing when it was admitted: nothing to give back.
    if (acc && acc->Trusts(address)) return;
    if (Address* a = AddressOf(address, now)) {
        a->guesses.Refill(config_.guessesPerSecond, config_.guessBurst, now);
        a->guesses.level = std::min<double>(config_.guessBurst, a->guesses.level + 1);
    }
    if (!acc) return;
    acc->guesses.Refill(config_.accountGuessesPerSecond, config_.accountGuessBurst, now);
    acc->guesses.level = std::min<double>(config_.accountGuessBurst, acc->guesses.level + 1);
    // The newest first; the oldest of four falls out.
    const int n = std::min(acc->trustedCount, static_cast<int>(acc->trusted.size()) - 1);
    for (int i = n; i > 0; --i)
        acc->trusted[static_cast<size_t>(i)] = acc->trusted[static_cast<size_t>(i - 1)];
    acc->trusted[0] = address;
    acc->trustedCount = n + 1;
}

void LoginGuard::Sweep(qint64 now) {
    for (auto it = addresses_.begin(); it != addresses_.end();)
        it = now - it->lastMs > config_.idleMs ? addresses_.erase(it) : std::next(it);
    // Accounts remember their addresses longer: a day.
    for (auto it = accounts_.begin(); it != accounts_.end();)
        it = now - it->lastMs > 24LL * 3600 * 1000 ? accounts_.erase(it) : std::next(it);
}

}  // namespace hvn::server
