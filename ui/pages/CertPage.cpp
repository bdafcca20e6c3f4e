#include "CertPage.h"

#include "ui_CertPage.h"

#include "Mainfrm.h"
#include "ResStrs.h"

#include <QAction>

namespace usbkey {

CertPage::CertPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::CertPage>()) {
    m_ui->setupUi(this);
    TMainForm::BindButton(m_ui->btnLogout, m_main.Aclogout);
    connect(m_ui->tvCert, &QTreeWidget::currentItemChanged, this, [this] { m_main.UpdateCertActions(); });
}

CertPage::~CertPage() = default;

void CertPage::ApplyLanguageTexts() {
    m_main.Acrefresh->setText(ResStr(Res::Main_Form_btn_Refresh));
    m_main.AcInputCert->setText(ResStr(Res::Main_Form_btn_Import));
    m_main.AcOutput->setText(ResStr(Res::Main_Form_btn_Output));
    m_main.AcDel->setText(ResStr(Res::Main_Form_btn_Del));
    m_main.AcListCert->setText(ResStr(Res::btn_ViewCert));
    m_main.AcRegCert->setText(ResStr(Res::K_Cert_Reg));
    m_main.AcUnRegCert->setText(ResStr(Res::K_Cert_UnReg));
}

void CertPage::SelectedNode(int& level, int& position) const {
    level = -1;
    position = -1;
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected()) {
        return;
    }
    level = TMainForm::ItemLevel(node);
    position = node->parent() != nullptr ? node->parent()->indexOfChild(const_cast<QTreeWidgetItem*>(node))
                                         : m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node));
}

} // namespace usbkey
