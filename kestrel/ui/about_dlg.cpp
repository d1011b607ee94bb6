/*
 * Builds the about dialog from one static product record. It shows the product name in bold at 1.3
 * times the default size, then the version, rights and maker lines. The address and web lines are
 * added only when their text is non-empty. An OK button accepts the dialog.
 */
#include "kestrel/ui/about_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kestrel/ui/ui_text.h"

namespace kestrel {

// A function-local static, built on the first call and shared by every caller after it.
const AboutRecord& ProductRecord() {
    static const AboutRecord record{"Kestrel OPC桥接网关",
                                    KESTREL_VERSION_TEXT,
                                    "Copyright (C) 2026 Kestrel developers",
                                    "Kestrel developers",
                                    "",
                                    ""};
    return record;
}

// Every widget is made with the dialog as its parent and the layout is set on the dialog, so Qt
// deletes them all with it.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    const AboutRecord& r = ProductRecord();
    setWindowTitle(QTr("关于 Kestrel"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QTr(r.product), this);
    QFont f = name->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    name->setFont(f);
    layout->addWidget(name);
    layout->addWidget(new QLabel(QTr("版本: ") + QText(r.version), this));
    layout->addWidget(new QLabel(QText(r.rights), this));
    layout->addWidget(new QLabel(QText(r.maker), this));
    if (r.address[0] != '\0') layout->addWidget(new QLabel(QText(r.address), this));
    if (r.web[0] != '\0') layout->addWidget(new QLabel(QText(r.web), this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QTr("确定"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

}  // namespace kestrel
