// A profile store of its own for each test, where QSettings' native format keeps the
// program's profile: a temporary directory of ini files (Linux), or a temporary registry key
// standing in for HKEY_CURRENT_USER (Windows), so that no test sees another's profile or the
// user's. One small file per platform.
#pragma once

#include <QString>
#include <memory>

class ProfileSandbox {
public:
    ProfileSandbox();
    ~ProfileSandbox();
    ProfileSandbox(const ProfileSandbox&) = delete;
    ProfileSandbox& operator=(const ProfileSandbox&) = delete;

    bool isValid() const;

    // True once the profile of `application` has been written where the next start reads it.
    bool Persisted(const QString& organisation, const QString& application) const;
    // Makes that profile impossible to read or write, as a damaged store would be; false where
    // the platform's store cannot be made so.
    bool MakeUnusable(const QString& organisation, const QString& application);
    // True while it is still so (the program did not repair or replace it).
    bool StillUnusable(const QString& organisation, const QString& application) const;

private:
    struct Store;
    std::unique_ptr<Store> store_;
};
