// The helpdesk dialog's key source: the administrator password (the key as typed), a master
// secret typed with the serial the holder reads out and the master's check value (version 1),
// or the master key in an HSM (version 2: its PKCS#11 URI and module, remembered in the
// profile beside the reader, and the HSM's PIN). Only the fields of the source chosen show.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "ops/ops.h"
#include "ui/main/profile.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class SecretEdit;

class KeySourceBox : public QWidget {
    Q_OBJECT
public:
    enum class Choice { Password = 0, Master = 1, Hsm = 2 };

    // `profile`: where the HSM's URI and module are remembered; an empty organisation
    // remembers nothing. The machine policy may forbid the typed master (TypedMaster) and
    // gives the HSM's URI and module where the profile has none (HsmUri, Pkcs11Module).
    explicit KeySourceBox(ProfileLocation profile, QWidget* parent = nullptr);
    ~KeySourceBox() override;

    Choice choice() const;
    void setChoice(Choice choice);

    // The answer under the master secret or the HSM, whichever is chosen (the password is
    // judged by the dialog, under the credential rules' boxes), or why none was computed: a
    // refusal of what was typed (nothing else was done) or the HSM's failure (answer.hsm).
    // Every secret typed is wiped from its field once read.
    struct Outcome {
        std::optional<ops::ChallengeAnswer> answer;
        QString refusal;           // in Russian; empty when an answer (or a failure) came
        QWidget* focus = nullptr;  // the field to correct
        // For the audit record: the serial read out, and the HSM token's and master
        // object's labels where the HSM was reached.
        std::optional<SerialNumber> serial;
        std::string hsmToken;
        std::string hsmObject;
    };
    Outcome Answer(const ChallengeBlock& challenge);
    void ClearSecrets();

    QComboBox* choiceField() const { return choice_; }
    SecretEdit* passwordField() const { return password_; }
    SecretEdit* masterField() const { return master_; }
    QLineEdit* serialField() const { return serial_; }
    QLineEdit* masterCheckField() const { return masterCheck_; }
    QLineEdit* uriField() const { return uri_; }
    QLineEdit* moduleField() const { return module_; }
    SecretEdit* hsmPinField() const { return hsmPin_; }

private:
    void Show(Choice choice);
    Outcome FromMaster(const ChallengeBlock& challenge, const SerialNumber& serial);
    Outcome FromHsm(const ChallengeBlock& challenge, const SerialNumber& serial);

    ProfileLocation profile_;
    QComboBox* choice_;
    SecretEdit* password_;
    SecretEdit* master_;
    QLineEdit* serial_;
    QLineEdit* masterCheck_;
    QLineEdit* uri_;
    QLineEdit* module_;
    SecretEdit* hsmPin_;
    QGridLayout* grid_;
};
