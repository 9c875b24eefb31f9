/*
 * Gives a page a script whose console lines carry a random token, and picks those lines out again
 * by that token.
 */
#include "PageReports.h"

#include <QUuid>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

TPageReports::TPageReports(QWebEnginePage* page, const QString& name, const char* source)
    : token(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(QString::fromLatin1(source).arg(token));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(true);
    page->scripts().insert(script);
}

QString TPageReports::Of(const QString& message) const
{
    // The length test comes first because it keeps the colon's index inside the message; a bare
    // token is no report.
    if (message.size() <= token.size() || !message.startsWith(token) || message[token.size()] != u':')
        return {};
    return message.mid(token.size() + 1);
}
