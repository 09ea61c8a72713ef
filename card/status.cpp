#include <cstdio>
#include <iterator>

#include "card/card.h"

std::uint16_t LastStatusWord = 0;
SCARDCONTEXT SharedPcscContext = 0;

namespace {

struct ResultCode {
    TokenStatus status;
    const char* name;
    const char* text;  // the one for StatusWordError is a format for the status word
};

constexpr ResultCode kResultCodes[] = {
    {TokenStatus::Ok, "Ok", ""},
    {TokenStatus::CommandFailed, "CommandFailed", "Ошибка выполнения команды"},
    {TokenStatus::InvalidContext, "InvalidContext", "Неправильный контекст"},
    {TokenStatus::InvalidParameter, "InvalidParameter", "Неправильные параметры вызова функции"},
    {TokenStatus::OutOfMemory, "OutOfMemory", "Недостаточно памяти"},
    {TokenStatus::StatusWordError, "StatusWordError", "Ошибка SW команды: %04X"},
    {TokenStatus::Timeout, "Timeout", "Превышен таймаут"},
    {TokenStatus::ReaderNotFound, "ReaderNotFound", "Считыватель токена не найден"},
    {TokenStatus::BufferTooSmall, "BufferTooSmall", "Недостаточный размер буфера"},
    {TokenStatus::NoReaders, "NoReaders", "Считыватели отсутствуют"},
    {TokenStatus::NoService, "NoService", "Служба смарт-карт не найдена"},
    {TokenStatus::WrongPin, "WrongPin", "Неправильный ПИН"},
    {TokenStatus::PinBlocked, "PinBlocked", "ПИН заблокирован"},
};

constexpr const char* kUnknownText = "Неизвестная ошибка";

const ResultCode* FindResultCode(TokenStatus status) {
    for (const auto& row : kResultCodes) {
        if (row.status == status) return &row;
    }
    return nullptr;
}

}  // namespace

TokenStatus MapPcscError(PcscCode code) {
    switch (code) {
        case AsPcscCode(SCARD_S_SUCCESS):
            return TokenStatus::Ok;
        case AsPcscCode(SCARD_E_INSUFFICIENT_BUFFER):
            return TokenStatus::BufferTooSmall;
        case AsPcscCode(SCARD_E_UNKNOWN_READER):
        case AsPcscCode(SCARD_E_READER_UNAVAILABLE):
            return TokenStatus::ReaderNotFound;
        case AsPcscCode(SCARD_E_TIMEOUT):
            return TokenStatus::Timeout;
        case AsPcscCode(SCARD_E_NO_SERVICE):
        case AsPcscCode(SCARD_E_SERVICE_STOPPED):
            return TokenStatus::NoService;
        case AsPcscCode(SCARD_E_NO_READERS_AVAILABLE):
            return TokenStatus::NoReaders;
        default:
            return TokenStatus::CommandFailed;
    }
}

std::string TokenResultText(TokenStatus status) { return TokenResultText(status, LastStatusWord); }

std::string TokenResultText(TokenStatus status, std::uint16_t statusWord) {
    const ResultCode* row = FindResultCode(status);
    if (row == nullptr) return kUnknownText;
    if (status != TokenStatus::StatusWordError) return row->text;
    char text[64];
    std::snprintf(text, sizeof text, row->text, static_cast<unsigned>(statusWord));
    return text;
}

const char* TokenStatusName(TokenStatus status) {
    const ResultCode* row = FindResultCode(status);
    return row != nullptr ? row->name : "Unknown";
}
