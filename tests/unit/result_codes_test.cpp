/*
 * Checks how failures reach the user: PC/SC return codes are folded into the smaller set of
 * TokenStatus, and a TokenStatus is turned into Russian text. The two steps are tested separately,
 * each from a table. The text for code 5 also depends on the global LastStatusWord, so the text
 * tests set it before the calls and put it back to 0 where they changed it.
 */
#include <gtest/gtest.h>

#include <climits>

#include "fixture.h"

namespace {

// The code is a plain integer so that the table can hold values which are no TokenStatus, such as
// -1 and INT32_MAX.
struct TextCase {
    std::int32_t code;
    const char* text;
};

// The user's texts, one row per code, and the values outside the set.
const TextCase kTexts[] = {
    {0, ""},
    {1, "Ошибка выполнения команды"},
    {2, "Неправильный контекст"},
    {3, "Неправильные параметры вызова функции"},
    {4, "Недостаточно памяти"},
    {5, "Ошибка SW команды: 0000"},
    {6, "Превышен таймаут"},
    {7, "Считыватель токена не найден"},
    {8, "Недостаточный размер буфера"},
    {9, "Считыватели отсутствуют"},
    {10, "Служба смарт-карт не найдена"},
    {11, "Неправильный ПИН"},
    {12, "ПИН заблокирован"},
    {13, "Неизвестная ошибка"},
    {-1, "Неизвестная ошибка"},
    {INT32_MIN, "Неизвестная ошибка"},
    {INT32_MAX, "Неизвестная ошибка"},
};

TEST(TokenResultText, GivesEachCodesText) {
    // The row for code 5 expects "0000", so the word must be zero whatever ran before.
    LastStatusWord = 0;
    for (const auto& c : kTexts) {
        EXPECT_EQ(TokenResultText(static_cast<TokenStatus>(c.code)), c.text) << "code " << c.code;
    }
}

// 0x00AB must appear as 00AB, with its leading zeros kept. 0x9000 is shown like the others,
// although it is the card's usual word for success.
TEST(TokenResultText, ShowsTheLastStatusWordInFourUpperCaseHexDigits) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x6A82, "Ошибка SW команды: 6A82"},
        {0x00AB, "Ошибка SW команды: 00AB"},
        {0xFFFF, "Ошибка SW команды: FFFF"},
        {0x9000, "Ошибка SW команды: 9000"},
    };
    for (const auto& [word, text] : cases) {
        LastStatusWord = word;
        EXPECT_EQ(TokenResultText(TokenStatus::StatusWordError), text);
    }
    LastStatusWord = 0;
}

TEST(TokenResultText, ReadsTheStatusWordOnlyForCodeFive) {
    // A word other than zero is set on purpose: if it leaked into the text for WrongPin, the
    // comparison would fail.
    LastStatusWord = 0x6A82;
    EXPECT_EQ(TokenResultText(TokenStatus::WrongPin), "Неправильный ПИН");
    LastStatusWord = 0;
}

// Several codes share a result: an unknown and an unavailable reader both give ReaderNotFound, a
// missing and a stopped service both give NoService.
TEST(MapPcscError, FoldsPcscCodesIntoResultCodes) {
    const std::pair<LONG, TokenStatus> cases[] = {
        {SCARD_S_SUCCESS, TokenStatus::Ok},
        {SCARD_E_INSUFFICIENT_BUFFER, TokenStatus::BufferTooSmall},
        {SCARD_E_UNKNOWN_READER, TokenStatus::ReaderNotFound},
        {SCARD_E_TIMEOUT, TokenStatus::Timeout},
        {SCARD_E_READER_UNAVAILABLE, TokenStatus::ReaderNotFound},
        {SCARD_E_NO_SERVICE, TokenStatus::NoService},
        {SCARD_E_SERVICE_STOPPED, TokenStatus::NoService},
        {SCARD_E_NO_READERS_AVAILABLE, TokenStatus::NoReaders},
        // everything else is a general failure
        {SCARD_W_RESET_CARD, TokenStatus::CommandFailed},
        {SCARD_W_REMOVED_CARD, TokenStatus::CommandFailed},
        {SCARD_E_NO_SMARTCARD, TokenStatus::CommandFailed},
        {SCARD_E_SHARING_VIOLATION, TokenStatus::CommandFailed},
        {SCARD_E_UNSUPPORTED_FEATURE, TokenStatus::CommandFailed},
        {SCARD_F_INTERNAL_ERROR, TokenStatus::CommandFailed},
        {1, TokenStatus::CommandFailed},
        {-1, TokenStatus::CommandFailed},
    };
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(MapPcscError(AsPcscCode(code)), status) << std::hex << code;
    }
}

TEST(MapPcscError, ComparesThirtyTwoBitValues) {
    // The same code as a sign-extended 32-bit LONG (as a Windows build would carry it).
    const std::int64_t signExtended = static_cast<std::int32_t>(0x8010001D);
    EXPECT_EQ(MapPcscError(AsPcscCode(static_cast<LONG>(signExtended))), TokenStatus::NoService);
    EXPECT_EQ(MapPcscError(0x8010002Eu), TokenStatus::NoReaders);
}

}  // namespace
