// Windows: QSettings' native format is the registry under HKEY_CURRENT_USER\Software. A
// temporary key takes HKEY_CURRENT_USER's place for the process (RegOverridePredefKey) and
// is deleted afterwards, so a test run never touches the user's own profile.
#include <windows.h>

#include <QUuid>
#include <string>

#include "profile_sandbox.h"

namespace {

std::wstring ProfileKey(const QString& organisation, const QString& application) {
    return (QStringLiteral("Software\\") + organisation + u'\\' + application).toStdWString();
}

}  // namespace

struct ProfileSandbox::Store {
    std::wstring name;  // under the real HKEY_CURRENT_USER
    HKEY root = nullptr;
};

ProfileSandbox::ProfileSandbox() : store_(std::make_unique<Store>()) {
    store_->name = (QStringLiteral("Software\\TirvaTestProfile-") +
                    QUuid::createUuid().toString(QUuid::WithoutBraces))
                       .toStdWString();
    if (RegCreateKeyExW(HKEY_CURRENT_USER, store_->name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &store_->root, nullptr) != ERROR_SUCCESS) {
        store_->root = nullptr;
        return;
    }
    if (RegOverridePredefKey(HKEY_CURRENT_USER, store_->root) != ERROR_SUCCESS) {
        RegCloseKey(store_->root);
        RegDeleteKeyW(HKEY_CURRENT_USER, store_->name.c_str());
        store_->root = nullptr;
    }
}

ProfileSandbox::~ProfileSandbox() {
    if (store_->root == nullptr) return;
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(store_->root, nullptr);
    RegCloseKey(store_->root);
    RegDeleteKeyW(HKEY_CURRENT_USER, store_->name.c_str());
}

bool ProfileSandbox::isValid() const { return store_->root != nullptr; }

bool ProfileSandbox::Persisted(const QString& organisation, const QString& application) const {
    const std::wstring key = ProfileKey(organisation, application) + L"\\Settings";
    DWORD size = 0;
    return RegGetValueW(store_->root, key.c_str(), L"Reader", RRF_RT_REG_SZ, nullptr, nullptr,
                        &size) == ERROR_SUCCESS;
}

// Registry keys have no counterpart of a directory in a file's place; an access list that
// locks the user out would also lock out the sandbox's own clean-up.
bool ProfileSandbox::MakeUnusable(const QString&, const QString&) { return false; }

bool ProfileSandbox::StillUnusable(const QString&, const QString&) const { return false; }
