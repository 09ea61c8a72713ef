// Linux: QSettings' native format is an ini file per program under a directory, which
// setPath moves into a temporary directory.
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "profile_sandbox.h"

struct ProfileSandbox::Store {
    QTemporaryDir dir;
    QString FileOf(const QString& organisation, const QString& application) const {
        return QDir(dir.path()).filePath(organisation + u'/' + application + ".conf");
    }
};

ProfileSandbox::ProfileSandbox() : store_(std::make_unique<Store>()) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store_->dir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                       store_->dir.filePath("system"));
}

ProfileSandbox::~ProfileSandbox() = default;

bool ProfileSandbox::isValid() const { return store_->dir.isValid(); }

bool ProfileSandbox::Persisted(const QString& organisation, const QString& application) const {
    return QFileInfo(store_->FileOf(organisation, application)).isFile();
}

// A directory where the file should be.
bool ProfileSandbox::MakeUnusable(const QString& organisation, const QString& application) {
    return QDir().mkpath(store_->FileOf(organisation, application));
}

bool ProfileSandbox::StillUnusable(const QString& organisation, const QString& application) const {
    return QFileInfo(store_->FileOf(organisation, application)).isDir();
}
