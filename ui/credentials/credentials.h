// Credential entry: the dialog that collects the current and the new secret for the three
// secret-changing actions, and the check that a new secret is not too easy to guess.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rules/rules.h"  // mode bits, WipeString, PadPin, the rules themselves
#include "secrets/secret.h"
#include "ui/common/common.h"

// The letter rows of both keyboards, as Windows-1251 bytes.
extern const std::array<std::uint8_t, 66> KeyboardLayoutRows;
// The first of the six weakness tests that fires (1 to 6), or 0.
int FindWeakness(std::span<const std::uint8_t> text);
// True when the text may be used: nothing weak found, or the user chose to go on anyway.
bool CheckPasswordStrength(std::span<const std::uint8_t> text);

// The box in which the credential dialog tells a refusal of the credential rules.
ui::Box RefusalBox(const credentials::Refusal& refusal);

class QCheckBox;
class QPushButton;
class SecretEdit;

class CGetUserPIN : public ui::TemplateDialog {
    Q_OBJECT
public:
    explicit CGetUserPIN(QWidget* parent = nullptr);
    ~CGetUserPIN() override;

    std::uint32_t Mode = 0;
    SecretBytes* CurrentOut = nullptr;
    SecretBytes* NewOut = nullptr;

    // What the dialog itself last read from field 1006, 1007 or 1008: after OK, only 'Z'.
    const SecretBytes& Entered(int fieldId) const;

protected:
    void OnInitDialog() override;

private:
    void OnConfirm();
    void OnSetNewPinToggled();
    // Refuses the confirmation with a message and sends the focus to `focus`.
    void Refuse(const ui::Box& box, QWidget* focus);

    // The secret fields are SecretEdits: what is typed stays in the locked heap.
    SecretEdit* current_;
    SecretEdit* new_;
    SecretEdit* repeat_;
    QPushButton* confirm_;
    QWidget* newLabel_;
    QWidget* repeatLabel_;
    QWidget* currentLabel_;
    QCheckBox* setNewPin_;
    SecretBytes enteredCurrent_;
    SecretBytes enteredNew_;
    SecretBytes enteredRepeat_;
};
