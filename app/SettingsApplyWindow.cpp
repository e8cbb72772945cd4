// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's side of the settings dialog: show it, then apply what it holds to the panels, the
// layout and the SIP control.
#include "app/MainWindow.h"
#include "app/SettingsApply.h"
#include "app/SettingsForm.h"
#include "panel/GuardPanel.h"

namespace {

// Forwards each step of ApplySettings either to the main window's guard panel with that station
// index or to the window's SIP callbacks.
class MainWindowApplyTarget : public SettingsApplyTarget
{
public:
    explicit MainWindowApplyTarget(TForm2& form) : form_(form) {}

    void SetGuardIP(int i, const QString& ip) override { form_.GuardPanels[i]->SetGuardIP(ip); }
    void SetGuardPassword(int i, const QString& token) override
    {
        form_.GuardPanels[i]->SetGuardPassword(token);
    }
    void SetGuardPort(int i, const QString& port) override { form_.GuardPanels[i]->SetGuardPort(port); }
    void SetVideoSource(int i, const QString& url) override { form_.GuardPanels[i]->SetVideoSource(url); }
    void SetGuardEnable(int i, bool enable) override { form_.GuardPanels[i]->SetGuardEnable(enable); }
    // The restart goes to the panel's station object, not to the panel itself.
    void Restart(int i) override { form_.GuardPanels[i]->Station().Restart(); }
    void SetDesignForStations(bool s2, bool s3, bool s4) override
    {
        form_.SetDesign(TForm2::DesignForStations(s2, s3, s4));
    }
    void SetAVIEnable(int i, bool enable) override { form_.GuardPanels[i]->SetAVIEnable(enable); }
    void SetRecordFormat(int i, int format) override { form_.GuardPanels[i]->SetRecordFormat(format); }
    void SetJPGEnable(int i, bool enable) override { form_.GuardPanels[i]->SetJPGEnable(enable); }
    void SetJPGDirectory(int i, const QString& folder) override
    {
        form_.GuardPanels[i]->SetJPGDirectory(folder);
    }
    // A SIP callback may be unset; the step then does nothing.
    void SipUnregister() override
    {
        if (form_.SipUnregister)
            form_.SipUnregister();
    }
    void SipCheckMode() override
    {
        if (form_.SipCheckMode)
            form_.SipCheckMode();
    }
    void SipSetCallPrefix(const QString& prefix) override
    {
        if (form_.SipSetCallPrefix)
            form_.SipSetCallPrefix(prefix);
    }

private:
    TForm2& form_;
};

} // namespace

// Does nothing while the dialog is missing or already open, or while the window is closing.
void TForm2::SettingsImageClick()
{
    if (!SettingsForm || SettingsForm->isVisible() || closePlan_->Closing())
        return;
    // The values are noted before exec because the dialog writes each edit into CurrentSettings as
    // it is made. After a Cancel the dialog has restored its own snapshot, so nothing compares as
    // changed.
    const NotedSettings noted = NoteSettings(CurrentSettings());
    // exec runs a nested event loop, during which this window may be destroyed. The QPointer then
    // turns null and nothing is applied.
    QPointer<TForm2> self(this);
    // How the dialog closed is not looked at: its fields are the settings now.
    SettingsForm->exec();
    if (!self || closePlan_->Closing())
        return;
    // The target only holds a reference to this window and lives only within this call.
    MainWindowApplyTarget target(*this);
    ApplySettings(noted, CurrentSettings(), target);
}
