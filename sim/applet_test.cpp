// The applet model against the command set it has to answer.
#include <gtest/gtest.h>

// The cryptograms here are made with single DES, three times over: a route that shares
// nothing with the applet's own three-key call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"

namespace {

using sim::Applet;
using sim::Bytes;
using sim::Protocol;

// Reads digits in pairs and skips spaces. A single digit left at the end is dropped without
// notice, and a pair that does not start with a hex digit makes stoul throw.
Bytes Hex(std::string_view hex) {
    Bytes bytes;
    std::string digits;
    for (char c : hex) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the form with a data field and no Le. Lc is a single byte, so the data must stay within
// 255 bytes.
Bytes Command(std::string_view header, const Bytes& data) {
    return Hex(header) + Bytes{static_cast<std::uint8_t>(data.size())} + data;
}

// A missing or cut answer gives 0, which matches none of the status words expected here.
std::uint16_t SwOf(const Bytes& response) {
    if (response.size() < 2) return 0;
    return static_cast<std::uint16_t>(response[response.size() - 2] << 8 |
                                      response[response.size() - 1]);
}

Bytes DataOf(const Bytes& response) {
    // The minimum keeps the range valid for an empty or one-byte response, which then yields no
    // data.
    return Bytes(response.begin(), response.end() - std::min<std::ptrdiff_t>(2, response.size()));
}

const Bytes kSelect = Command("00 A4 04 0C", Text("TIRVA_MINIDR"));
// The same command with two values of the fifth byte. The applet accepts both and sends the whole
// serial either way.
const Bytes kSerialT0 = Hex("80 FE 06 00 00");
const Bytes kSerialT1 = Hex("80 FE 06 00 07");
const Bytes kGetChallenge = Hex("00 84 00 00 08");
// The closing 00 reads as an absent data field, which this command requires.
const Bytes kResetRetryCounter = Hex("00 2C 03 01 00");
// VERIFY without data: asks for the tries left and uses none up.
const Bytes kUserTries = Hex("00 20 00 01 00");
const Bytes kAdminTries = Hex("00 20 00 03 00");
Bytes Verify(std::string_view pin) { return Command("00 20 00 01", Text(pin)); }
Bytes ExternalAuthenticate(const Bytes& cryptogram) { return Command("00 82 00 03", cryptogram); }
// P1 is 01 because the data field carries the new value alone; reference 1 is the user and 3 the
// administrator.
Bytes ChangeReferenceData(std::uint8_t reference, const Bytes& value) {
    return Bytes{0x00, 0x24, 0x01, reference, static_cast<std::uint8_t>(value.size())} + value;
}
Bytes GetResponse(std::uint8_t le) { return Bytes{0x00, 0xC0, 0x00, 0x00, le}; }

// E(K1) D(K2) E(K1) of one block.
Bytes TwoKeyTripleDes(const Bytes& block, const Bytes& key) {
    DES_cblock k1, k2, in, out;
    std::copy_n(key.begin(), 8, k1);
    std::copy_n(key.begin() + 8, 8, k2);
    std::copy_n(block.begin(), 8, in);
    DES_key_schedule s1, s2;
    // The unchecked call takes any eight bytes. DES_set_key_checked would refuse wrong parity and
    // certain keys, among them the all-01 key that a test below authenticates with.
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    DES_ecb_encrypt(&in, &out, &s1, DES_ENCRYPT);
    // The middle step writes back into in, so the three calls must stay in this order.
    DES_ecb_encrypt(&out, &in, &s2, DES_DECRYPT);
    DES_ecb_encrypt(&in, &out, &s1, DES_ENCRYPT);
    return Bytes(out, out + 8);
}

Bytes FactoryKey() { return ToBytes(sim::AdminKey(sim::kFactoryAdminPassword)); }

// GET CHALLENGE (and GET RESPONSE under T=0), then EXTERNAL AUTHENTICATE with the
// cryptogram under key.
std::uint16_t AuthenticateAdmin(Applet& applet, const Bytes& key) {
    Bytes challenge = applet.Process(kGetChallenge);
    // 6108 appears under T=0 only; under T=1 the eight bytes come with the first answer and this
    // step is skipped.
    if (SwOf(challenge) == 0x6108) challenge = applet.Process(GetResponse(8));
    // Hands back the failing status in place of the authentication's, and keeps TwoKeyTripleDes
    // from reading a challenge that is not there.
    if (SwOf(challenge) != 0x9000) return SwOf(challenge);
    return SwOf(applet.Process(ExternalAuthenticate(TwoKeyTripleDes(DataOf(challenge), key))));
}

// The last two both include a selected applet but not each other: an administrator session has no
// verified user.
enum class Session { Fresh, Selected, UserVerified, AdminAuthenticated };

// Brings a new applet to the wanted point through real commands. The expectations inside make a
// broken setup show up as such, and not only as a puzzling failure later in the test.
Applet Prepared(Session session, Protocol protocol = Protocol::T1) {
    Applet applet(protocol);
    if (session != Session::Fresh) {
        EXPECT_EQ(SwOf(applet.Process(kSelect)), 0x9000);
    }
    if (session == Session::UserVerified) {
        EXPECT_EQ(SwOf(applet.Process(Verify(sim::kFactoryUserPin))), 0x9000);
    }
    if (session == Session::AdminAuthenticated) {
        EXPECT_EQ(AuthenticateAdmin(applet, FactoryKey()), 0x9000);
    }
    // Tests that read the log then see only their own commands.
    applet.ClearLog();
    return applet;
}

struct Step {
    Bytes command;
    std::uint16_t sw;
};

// Every step runs on the same applet, so each one sees the counters and session the steps before
// it left behind.
void Exchange(Applet& applet, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        EXPECT_EQ(SwOf(applet.Process(steps[i].command)), steps[i].sw);
    }
}

TEST(Applet, AnswersEachCommandWithItsStatusWord) {
    // Has the right length for a cryptogram, so the rows that use it get past the length check and
    // fail for the reason they name.
    const Bytes zeros8(8, 0x00);
    const Bytes key16(16, 0x01);
    struct Row {
        const char* what;
        Session session;
        Bytes command;
        std::uint16_t sw;
    };
    // The expected words fix the order of checks as well as the outcomes. Changing the
    // administrator key after VERIFY, for one, gives 6982 for a key of valid length, so the
    // refusal is about rights. The counts start from three user tries and ten administrator tries:
    // one wrong PIN gives 63C2, and the administrator query 63CA.
    const std::vector<Row> rows = {
        {"SELECT", Session::Fresh, kSelect, 0x9000},
        {"SELECT of another name", Session::Fresh, Command("00 A4 04 0C", Text("TIRVA_MINID")),
         0x6A82},
        {"SELECT by other than name", Session::Fresh, Command("00 A4 00 0C", Text("TIRVA_MINIDR")),
         0x6A86},
        {"VERIFY before SELECT", Session::Fresh, Verify("12345678"), 0x6985},
        {"serial before SELECT", Session::Fresh, kSerialT1, 0x6985},
        {"GET CHALLENGE before SELECT", Session::Fresh, kGetChallenge, 0x6985},
        {"GET RESPONSE with nothing pending", Session::Fresh, GetResponse(8), 0x6985},
        {"fewer than 4 bytes", Session::Selected, Hex("00 A4 04"), 0x6700},
        {"Lc beyond the data", Session::Selected, Hex("00 20 00 01 08 31 32"), 0x6700},
        {"unknown INS", Session::Selected, Hex("00 CA 00 00 00"), 0x6D00},
        {"unknown INS in class 80", Session::Selected, Hex("80 CA 00 00 00"), 0x6D00},
        {"unknown CLA", Session::Selected, Command("A0 A4 04 0C", Text("TIRVA_MINIDR")), 0x6E00},
        {"VERIFY, right PIN", Session::Selected, Verify("12345678"), 0x9000},
        {"VERIFY, wrong PIN", Session::Selected, Verify("1234"), 0x63C2},
        {"VERIFY, PIN of 9 bytes", Session::Selected, Verify("123456789"), 0x6700},
        {"VERIFY, Lc 00 and data", Session::Selected, Hex("00 20 00 01 00 31"), 0x6700},
        {"VERIFY, data for reference 3", Session::Selected, Command("00 20 00 03", Text("1234")),
         0x6A88},
        {"VERIFY without data, user", Session::Selected, kUserTries, 0x63C3},
        {"VERIFY without data, admin", Session::Selected, kAdminTries, 0x63CA},
        {"VERIFY without data, reference 2", Session::Selected, Hex("00 20 00 02 00"), 0x6A88},
        {"GET CHALLENGE", Session::Selected, kGetChallenge, 0x9000},
        {"GET CHALLENGE for 16 bytes", Session::Selected, Hex("00 84 00 00 10"), 0x6700},
        {"EXTERNAL AUTHENTICATE, no challenge", Session::Selected, ExternalAuthenticate(zeros8),
         0x6985},
        {"EXTERNAL AUTHENTICATE, reference 1", Session::Selected, Command("00 82 00 01", zeros8),
         0x6A88},
        {"CHANGE REFERENCE DATA user, nothing proven", Session::Selected,
         ChangeReferenceData(1, Text("1111")), 0x6982},
        {"CHANGE REFERENCE DATA admin, nothing proven", Session::Selected,
         ChangeReferenceData(3, key16), 0x6982},
        {"CHANGE REFERENCE DATA, reference 2", Session::AdminAuthenticated,
         ChangeReferenceData(2, Text("1111")), 0x6A88},
        {"RESET RETRY COUNTER, nothing proven", Session::Selected, kResetRetryCounter, 0x6982},
        {"serial under T=1", Session::Selected, kSerialT1, 0x9000},
        {"GET RESPONSE under T=1", Session::Selected, GetResponse(7), 0x6985},
        {"CHANGE REFERENCE DATA user, after VERIFY", Session::UserVerified,
         ChangeReferenceData(1, Text("1111")), 0x9000},
        {"CHANGE REFERENCE DATA user of 9 bytes", Session::UserVerified,
         ChangeReferenceData(1, Text("123456789")), 0x6700},
        {"CHANGE REFERENCE DATA admin, after VERIFY", Session::UserVerified,
         ChangeReferenceData(3, key16), 0x6982},
        {"RESET RETRY COUNTER, after VERIFY", Session::UserVerified, kResetRetryCounter, 0x6982},
        {"CHANGE REFERENCE DATA user, as admin", Session::AdminAuthenticated,
         ChangeReferenceData(1, Text("1111")), 0x9000},
        {"CHANGE REFERENCE DATA admin", Session::AdminAuthenticated, ChangeReferenceData(3, key16),
         0x9000},
        {"CHANGE REFERENCE DATA admin of 15 bytes", Session::AdminAuthenticated,
         ChangeReferenceData(3, Bytes(15, 0x01)), 0x6700},
        {"CHANGE REFERENCE DATA admin of 17 bytes", Session::AdminAuthenticated,
         ChangeReferenceData(3, Bytes(17, 0x01)), 0x6700},
        {"RESET RETRY COUNTER, as admin", Session::AdminAuthenticated, kResetRetryCounter, 0x9000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new applet for each row keeps one row's wrong PIN or changed key from reaching the
        // next.
        Applet applet = Prepared(row.session);
        EXPECT_EQ(SwOf(applet.Process(row.command)), row.sw);
    }
}

// The refused SELECT leaves nothing selected, so VERIFY after it answers 6985 even with the right
// PIN.
TEST(Applet, RefusesSelectWhenTheAppletIsAbsent) {
    Applet applet;
    applet.state().appletPresent = false;
    Exchange(applet, {{kSelect, 0x6A82}, {Verify("12345678"), 0x6985}});
}

// The query in the middle repeats 63C1, which shows that asking costs nothing. The third wrong PIN
// answers 63C0, and only the attempt after it meets 6983.
TEST(Applet, CountsWrongPinsDownToBlocked) {
    Applet applet = Prepared(Session::Selected);
    Exchange(applet, {
                         {Verify("0000"), 0x63C2},
                         {Verify("0000"), 0x63C1},
                         {kUserTries, 0x63C1},
                         {Verify("0000"), 0x63C0},
                         {Verify("0000"), 0x6983},
                         {Verify("12345678"), 0x6983},  // blocked even for the right PIN
                         {kUserTries, 0x6983},
                         {ChangeReferenceData(1, Text("1111")), 0x6982},
                     });
    // The blocked check comes before the decrement, so further attempts do not take the counter
    // below zero.
    EXPECT_EQ(applet.state().userTries, 0);

    // The administrator resets the counter and leaves the PIN as it was.
    EXPECT_EQ(AuthenticateAdmin(applet, FactoryKey()), 0x9000);
    Exchange(applet,
             {{kResetRetryCounter, 0x9000}, {kUserTries, 0x63C3}, {Verify("12345678"), 0x9000}});
}

// Two wrong PINs leave one try; the right one brings back all three, not just the one lost last.
TEST(Applet, RightPinRestoresTheTries) {
    Applet applet = Prepared(Session::Selected);
    Exchange(applet, {{Verify("0000"), 0x63C2},
                      {Verify("1111"), 0x63C1},
                      {Verify("12345678"), 0x9000},
                      {kUserTries, 0x63C3}});
}

// The session starts verified, so 6982 in the second step can only come from the wrong PIN before
// it.
TEST(Applet, WrongPinEndsTheVerifiedState) {
    Applet applet = Prepared(Session::UserVerified);
    Exchange(applet, {{Verify("0000"), 0x63C2}, {ChangeReferenceData(1, Text("1111")), 0x6982}});
}

// "4321" sent as four bytes and as eight zero-padded bytes is the same PIN. "43210" differs in its
// fifth byte, 30 against 00, and costs a try; the replaced factory PIN then costs another.
TEST(Applet, HoldsAndComparesPinsZeroPadded) {
    Applet applet = Prepared(Session::UserVerified);
    Exchange(applet, {{ChangeReferenceData(1, Text("4321")), 0x9000}});
    EXPECT_EQ(ToBytes(applet.state().userPin), Hex("34 33 32 31 00 00 00 00"));
    Exchange(applet, {{Verify("4321"), 0x9000},
                      {Command("00 20 00 01", Hex("34 33 32 31 00 00 00 00")), 0x9000},
                      {Verify("43210"), 0x63C2},
                      {Verify("12345678"), 0x63C1}});
}

TEST(Applet, CountsWrongCryptogramsDownToBlocked) {
    Applet applet = Prepared(Session::Selected);
    // Must differ from the factory key in more than parity bits, which DES ignores; otherwise its
    // cryptogram would be accepted.
    const Bytes wrongKey = ToBytes(sim::AdminKey("0123456789ABCDEE"));
    // Ten rounds, answering 63C9 down to 63C0, each with a new challenge because the previous one
    // is spent.
    for (int left = 9; left >= 0; --left) {
        SCOPED_TRACE("tries left " + std::to_string(left));
        EXPECT_EQ(AuthenticateAdmin(applet, wrongKey), 0x63C0 | left);
    }
    // GET CHALLENGE goes on working while the reference is blocked, so the 6983 comes from
    // EXTERNAL AUTHENTICATE itself, for the wrong key and the right one.
    EXPECT_EQ(AuthenticateAdmin(applet, wrongKey), 0x6983);
    EXPECT_EQ(AuthenticateAdmin(applet, FactoryKey()), 0x6983);
    Exchange(applet, {{kAdminTries, 0x6983}, {kResetRetryCounter, 0x6982}});
}

// One failure takes ten tries to nine; the success that follows restores ten, seen as 63CA.
TEST(Applet, RightCryptogramRestoresTheAdminTries) {
    Applet applet = Prepared(Session::Selected);
    EXPECT_EQ(AuthenticateAdmin(applet, Bytes(16, 0x01)), 0x63C9);
    Exchange(applet, {{kAdminTries, 0x63C9}});
    EXPECT_EQ(AuthenticateAdmin(applet, FactoryKey()), 0x9000);
    Exchange(applet, {{kAdminTries, 0x63CA}});
}

// With K1 = K2, two-key triple DES is single DES under K1; the pair below is the worked
// example of single DES that the literature uses.
TEST(Applet, AcceptsTheKnownAnswerCryptogram) {
    Applet applet = Prepared(Session::Selected);
    const Bytes k1 = Hex("13 34 57 79 9B BC DF F1");
    // Written straight into the token's state, past CHANGE REFERENCE DATA, so the test depends on
    // no earlier authentication.
    std::copy_n((k1 + k1).begin(), 16, applet.state().adminKey.begin());
    applet.faults().fixedChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

    EXPECT_EQ(applet.Process(kGetChallenge), Hex("01 23 45 67 89 AB CD EF 90 00"));
    // The reset needs administrator rights, so its 9000 shows that the accepted cryptogram also
    // changed the session.
    Exchange(applet, {{ExternalAuthenticate(Hex("85 E8 13 54 0F 0A B4 05")), 0x9000},
                      {kResetRetryCounter, 0x9000}});
}

// With its halves exchanged the key gives E(K2) D(K1) E(K2), which must fail. An applet that mixed
// up the order of the halves would accept it. The factory key serves here because its halves
// differ.
TEST(Applet, ChecksTheCryptogramUnderTwoDistinctKeys) {
    const Bytes key = FactoryKey();
    const Bytes swapped = Bytes(key.begin() + 8, key.end()) + Bytes(key.begin(), key.begin() + 8);
    Applet applet = Prepared(Session::Selected);
    EXPECT_EQ(AuthenticateAdmin(applet, swapped), 0x63C9);
    EXPECT_EQ(AuthenticateAdmin(applet, key), 0x9000);
}

// A wrong answer spends the challenge, so the right cryptogram for it comes too late and gets
// 6985, not a lower count. The second half shows the same after a success: the accepted cryptogram
// does not work twice.
TEST(Applet, UsesAChallengeForOneAttemptOnly) {
    Applet applet = Prepared(Session::Selected);
    const Bytes challenge = DataOf(applet.Process(kGetChallenge));
    const Bytes right = ExternalAuthenticate(TwoKeyTripleDes(challenge, FactoryKey()));
    Exchange(applet, {{ExternalAuthenticate(Bytes(8, 0x00)), 0x63C9}, {right, 0x6985}});

    const Bytes next = DataOf(applet.Process(kGetChallenge));
    const Bytes rightAgain = ExternalAuthenticate(TwoKeyTripleDes(next, FactoryKey()));
    Exchange(applet, {{rightAgain, 0x9000}, {rightAgain, 0x6985}});
}

// The bytes are compared in the state first and then put to use: the old key now costs a try, and
// the new one authenticates although that failure had ended the administrator's standing.
TEST(Applet, StoresANewAdminKeyAsSent) {
    Applet applet = Prepared(Session::AdminAuthenticated);
    const Bytes newKey = ToBytes(sim::AdminKey("FEDCBA9876543210"));
    Exchange(applet, {{ChangeReferenceData(3, newKey), 0x9000}});
    EXPECT_EQ(ToBytes(applet.state().adminKey), newKey);
    EXPECT_EQ(AuthenticateAdmin(applet, FactoryKey()), 0x63C9);
    EXPECT_EQ(AuthenticateAdmin(applet, newKey), 0x9000);
}

TEST(Applet, ServesDataByGetResponseUnderT0) {
    const Bytes serial = ToBytes(sim::kFactorySerial);
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, Bytes>> exchanges;  // command, whole response
    };
    // Whole responses are compared here, data included. The serial has seven bytes, hence 6107;
    // taking three leaves four, hence 6104. In the last case the tries query makes the applet drop
    // the waiting serial, so the late GET RESPONSE finds nothing.
    const std::vector<Case> cases = {
        {"Le as announced",
         {{kSerialT0, Hex("61 07")},
          {GetResponse(7), serial + Hex("90 00")},
          {GetResponse(7), Hex("69 85")}}},
        {"Le 00 asks for everything",
         {{kSerialT0, Hex("61 07")}, {GetResponse(0), serial + Hex("90 00")}}},
        {"in two parts",
         {{kSerialT0, Hex("61 07")},
          {GetResponse(3), Hex("12 34 56 61 04")},
          {GetResponse(4), Hex("78 9A BC DE 90 00")}}},
        {"serial with Le 07", {{kSerialT1, Hex("61 07")}, {GetResponse(7), serial + Hex("90 00")}}},
        {"another command in between",
         {{kSerialT0, Hex("61 07")}, {kUserTries, Hex("63 C3")}, {GetResponse(7), Hex("69 85")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own applet, as waiting data would otherwise carry over into the
        // next.
        Applet applet = Prepared(Session::Selected, Protocol::T0);
        for (const auto& [command, response] : c.exchanges) {
            EXPECT_EQ(applet.Process(command), response);
        }
    }
}

// GET RESPONSE stands between the challenge and its answer, and must not use the challenge up.
TEST(Applet, AuthenticatesTheAdminUnderT0) {
    Applet applet = Prepared(Session::Selected, Protocol::T0);
    EXPECT_EQ(applet.Process(kGetChallenge), Hex("61 08"));
    const Bytes challenge = applet.Process(GetResponse(8));
    // These two stop the test instead of noting a failure, because TwoKeyTripleDes reads eight
    // bytes without checking the length.
    ASSERT_EQ(SwOf(challenge), 0x9000);
    ASSERT_EQ(DataOf(challenge).size(), 8u);
    Exchange(applet,
             {{ExternalAuthenticate(TwoKeyTripleDes(DataOf(challenge), FactoryKey())), 0x9000},
              {kResetRetryCounter, 0x9000}});
}

TEST(Applet, AnswersShortAndLongSerialsWhenAsked) {
    const Bytes serial = ToBytes(sim::kFactorySerial);
    struct Case {
        sim::Faults::Serial fault;
        Protocol protocol;
        Bytes command;
        Bytes response;
    };
    // From a serial of seven bytes the faults make six or eight. Under T=1 the change shows in the
    // data, under T=0 already in the announced count, 6106 or 6108.
    const std::vector<Case> cases = {
        {sim::Faults::Serial::Normal, Protocol::T1, kSerialT1, serial + Hex("90 00")},
        {sim::Faults::Serial::Short, Protocol::T1, kSerialT1, Hex("12 34 56 78 9A BC 90 00")},
        {sim::Faults::Serial::Long, Protocol::T1, kSerialT1, serial + Hex("EF 90 00")},
        {sim::Faults::Serial::Short, Protocol::T0, kSerialT0, Hex("61 06")},
        {sim::Faults::Serial::Long, Protocol::T0, kSerialT0, Hex("61 08")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i + 1));
        Applet applet = Prepared(Session::Selected, cases[i].protocol);
        applet.faults().serial = cases[i].fault;
        EXPECT_EQ(applet.Process(cases[i].command), cases[i].response);
    }
}

TEST(Applet, EndsTheSessionOnSelectResetAndPower) {
    const std::vector<std::pair<const char*, std::function<void(Applet&)>>> events = {
        {"SELECT", [](Applet& a) { a.Process(kSelect); }},
        {"reset", [](Applet& a) { a.Reset(); }},
        {"power off", [](Applet& a) { a.PowerOff(); }},
        {"power on", [](Applet& a) { a.PowerOn(); }},
    };
    for (const auto& [what, event] : events) {
        SCOPED_TRACE(what);
        // Before the event the session is given everything it can hold: administrator and user
        // proven, a challenge not yet answered, and under T=0 a serial waiting to be fetched.
        Applet applet = Prepared(Session::AdminAuthenticated, Protocol::T0);
        EXPECT_EQ(SwOf(applet.Process(Verify("12345678"))), 0x9000);
        EXPECT_EQ(applet.Process(kGetChallenge), Hex("61 08"));
        const Bytes challenge = DataOf(applet.Process(GetResponse(8)));
        EXPECT_EQ(applet.Process(kSerialT0), Hex("61 07"));

        event(applet);
        // GET RESPONSE goes first, since any other command would discard the waiting serial itself
        // and the step would prove nothing about the event.
        Exchange(applet, {{GetResponse(7), 0x6985}, {kSelect, 0x9000}});
        // After the new SELECT each right has to be earned again. The cryptogram is correct for
        // the old challenge, so 6985 tells that the challenge is gone; a remembered one would give
        // 9000.
        Exchange(applet,
                 {{ChangeReferenceData(1, Text("1111")), 0x6982},
                  {kResetRetryCounter, 0x6982},
                  {ExternalAuthenticate(TwoKeyTripleDes(challenge, FactoryKey())), 0x6985}});
    }
}

TEST(Applet, NeedsSelectAgainAfterResetAndPower) {
    // SELECT is left out of this list because it ends a session and opens the next in one command.
    for (auto event : {&Applet::Reset, &Applet::PowerOff, &Applet::PowerOn}) {
        Applet applet = Prepared(Session::Selected);
        (applet.*event)();
        Exchange(applet, {{kSerialT1, 0x6985}});
    }
}

TEST(Applet, ForcedStatusReplacesProcessing) {
    Applet applet = Prepared(Session::Selected);
    // The fault goes by instruction byte alone, so it catches every VERIFY, the tries query
    // included, and lets the serial command through.
    applet.faults().forcedStatus = {{0x20, 0x6581}};
    EXPECT_EQ(applet.Process(Verify("0000")), Hex("65 81"));
    // The PIN sent was wrong, yet the counter is still full: the handler was never reached.
    EXPECT_EQ(applet.state().userTries, sim::kFactoryUserTries);
    Exchange(applet, {{kSerialT1, 0x9000}});
    // Cleared first, because the query that follows is a VERIFY too and would get the forced
    // status.
    applet.faults().forcedStatus.reset();
    Exchange(applet, {{kUserTries, 0x63C3}});
}

TEST(Applet, DropOnInsGivesNoAnswerAndLogsTheCommand) {
    Applet applet = Prepared(Session::Selected);
    applet.faults().dropOnIns = 0x84;
    EXPECT_TRUE(applet.Process(kGetChallenge).empty());
    // Holds a single entry because Prepared cleared the log after its own SELECT.
    EXPECT_EQ(applet.log(), (std::vector<sim::Header>{{0x00, 0x84, 0x00, 0x00}}));
}

TEST(Applet, DropAfterInsCarriesTheCommandOutAndGivesNoAnswer) {
    Applet applet = Prepared(Session::Selected);
    applet.faults().dropAfterIns = 0x24;
    // Earns the right to change the PIN; without it the next command would store nothing, and its
    // answer would be dropped just the same.
    EXPECT_EQ(applet.Process(Verify("12345678")), Hex("90 00"));
    EXPECT_TRUE(applet.Process(Hex("00 24 01 01 08 34 33 32 31 00 00 00 00")).empty());
    // The only evidence that the command was carried out, since its answer never arrives.
    EXPECT_EQ(applet.state().userPin, sim::PaddedPin("4321"));
}

TEST(Applet, LogsEveryCommandHeaderInOrder) {
    // Built directly and not by Prepared, so that the log still holds the SELECT.
    Applet applet;
    applet.Process(kSelect);
    applet.Process(Verify("0000"));
    applet.Process(kSerialT1);
    applet.Process(Hex("00 A4"));  // too short to have a header
    // The wrong PIN is logged like any other command, since the outcome plays no part. The
    // two-byte command leaves no entry.
    EXPECT_EQ(applet.log(),
              (std::vector<sim::Header>{
                  {0x00, 0xA4, 0x04, 0x0C}, {0x00, 0x20, 0x00, 0x01}, {0x80, 0xFE, 0x06, 0x00}}));
}

// Parity values from the tool's own documentation of the rule.
TEST(Applet, GivesAdminKeyBytesOddParity) {
    // Given as a list because the value contains zero bytes, which would end a C string. Bytes
    // from 80 up are written as character literals, since an int of that size may not be narrowed
    // to a signed char.
    const std::string password = {0x00,   0x01,   0x02, 0x03, 0x30, 0x41, 0x7F, '\x80',
                                  '\xFE', '\xFF', 0x00, 0x01, 0x02, 0x03, 0x30, 0x41};
    // 00 has no ones and becomes 01, 03 has two and becomes 02, FF has eight and becomes FE; 7F,
    // 80 and FE are odd already and stay.
    EXPECT_EQ(ToBytes(sim::AdminKey(password)),
              Hex("01 01 02 02 31 40 7F 80 FE FE 01 01 02 02 31 40"));
}

TEST(Applet, AtrsIndicateTheirProtocol) {
    // T=0: no TD1, so no interface bytes at all; T0's low nibble counts the rest.
    const auto t0 = Applet(Protocol::T0).Atr();
    // The high nibble of T0 announces TA1, TB1, TC1 and TD1; zero means that none of them follows.
    EXPECT_EQ(t0[1] & 0xF0, 0x00);
    // Two bytes for TS and T0, then the historical bytes, with no check byte.
    EXPECT_EQ(t0.size(), 2u + (t0[1] & 0x0F));
    // T=1: TD1 alone, offering T=1; with a protocol other than T=0 the check byte is due.
    const auto t1 = Applet(Protocol::T1).Atr();
    // Of the four announcing bits only the one for TD1 is set, so TD1 comes right after T0, at
    // index 2.
    EXPECT_EQ(t1[1] & 0xF0, 0x80);
    // The low nibble names protocol 1; the zero high nibble says that no further interface bytes
    // follow.
    EXPECT_EQ(t1[2], 0x01);
    // TS, T0 and TD1 make three, then come the historical bytes and the check byte.
    EXPECT_EQ(t1.size(), 3u + (t1[1] & 0x0F) + 1u);
    std::uint8_t check = 0;
    // Starts at T0 because TS is not covered. The check byte is chosen so that the XOR of
    // everything from T0 to the end, itself included, is zero.
    for (std::size_t i = 1; i < t1.size(); ++i) check ^= t1[i];
    EXPECT_EQ(check, 0);
}

}  // namespace
