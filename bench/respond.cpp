// The helpdesk's answer (tirva-token respond's work, without the token) under each key source,
// in one run: the administrator password as typed, a typed master secret (PBKDF2, 600 000
// rounds, by design slow), and the master in SoftHSM2 on both of its paths, each answer with
// the module loaded, the token found, logged in to and out of, as respond does it once per run.
// The SoftHSM world is the tests' (a temporary directory). Runs alternate between the sources.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "keys/hsm.h"
#include "keys/key_source.h"
#include "ops/ops.h"
#include "softhsm_world.h"
#include "stats.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr SerialNumber kSerial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
constexpr ChallengeBlock kChallenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};

std::vector<std::uint8_t> Bytes(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

// One answer through the HSM as respond gets it: open (load, find, log in, check), answer,
// close (log out, finalise).
bool HsmAnswer(const char* object) {
    const std::vector<std::uint8_t> pin = Bytes(SoftHsmWorld::kPin);
    HsmFailure failure;
    std::unique_ptr<HsmMaster> master =
        HsmMaster::Open(SoftHsmWorld::Uri(object), SoftHsmWorld::Module(), pin, failure);
    if (!master) return false;
    const ops::ChallengeAnswer answer =
        ops::AnswerChallenge(KeySource::Hsm(*master), kSerial, kChallenge);
    return answer.ok() && answer.response == "1C1D F000 DB71 7C5B 72";
}

}  // namespace

bool RunRespond(const Options& options) {
    SoftHsmWorld world(SoftHsmWorld::DefaultKeys());
    if (!world.ok()) {
        std::fprintf(stderr, "tirva-bench: no SoftHSM world: %s\n", world.error().c_str());
        return false;
    }
    // Test values; nobody's secrets.
    static const std::vector<std::uint8_t> kPassword = Bytes("0123456789ABCDEF");
    static const std::vector<std::uint8_t> kMaster = Bytes("Пример мастер-секрета 2026");
    struct Source {
        const char* name;
        std::function<bool()> answer;
        std::vector<double> ms;
    };
    std::vector<Source> sources = {
        {"password",
         [] {
             return ops::AnswerChallenge(KeySource::Password(kPassword), std::nullopt, kChallenge)
                 .ok();
         },
         {}},
        {"typed master (PBKDF2)",
         [] { return ops::AnswerChallenge(KeySource::Master(kMaster), kSerial, kChallenge).ok(); },
         {}},
        {"HSM, derive (SoftHSM)", [] { return HsmAnswer("tirva-master"); }, {}},
        {"HSM, encrypt (SoftHSM)", [] { return HsmAnswer("tirva-master-enc"); }, {}},
    };
    const int runs = options.respondRuns;
    for (int run = -options.warmUpRespondRuns; run < runs; ++run) {
        for (Source& source : sources) {
            const Clock::time_point start = Clock::now();
            if (!source.answer()) {
                std::fprintf(stderr, "tirva-bench: respond under %s failed\n", source.name);
                return false;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (run >= 0) source.ms.push_back(ms);
        }
    }
    std::printf("\nrespond: the answer to a challenge under each key source (%d runs each)\n",
                runs);
    std::printf("%-24s %10s %10s %10s\n", "source", "median ms", "p10 ms", "p90 ms");
    for (const Source& source : sources) {
        std::printf("%-24s %10.2f %10.2f %10.2f\n", source.name, Median(source.ms),
                    Percentile(source.ms, 10), Percentile(source.ms, 90));
    }
    return true;
}

}  // namespace bench
