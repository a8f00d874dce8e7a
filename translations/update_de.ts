<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MainWindow</name>
    <message>
        <source>Quillcast 3 Client Update</source>
        <translation>Quillcast 3 Client-Aktualisierung</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Update to Quillcast %1</source>
        <translation>Aktualisierung auf Quillcast %1</translation>
    </message>
    <message>
        <source>Stable</source>
        <translation>Stable</translation>
    </message>
    <message>
        <source>Beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <source>Alpha</source>
        <translation>Alpha</translation>
    </message>
    <message>
        <source>You are currently on &lt;strong&gt;%1 channel&lt;/strong&gt;.</source>
        <translation>Sie nutzen derzeit den &lt;strong&gt;Kanal %1&lt;/strong&gt;.</translation>
    </message>
    <message>
        <source>Step two: Updating Quillcast client</source>
        <translation>Schritt zwei: Quillcast-Client wird aktualisiert</translation>
    </message>
    <message>
        <source>Step one: Updating updater</source>
        <translation>Schritt eins: Aktualisierungsprogramm wird aktualisiert</translation>
    </message>
    <message>
        <source>Update cancelled</source>
        <translation>Aktualisierung abgebrochen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Update cancelled. Push &quot;Details&quot; to check reasons.</source>
        <translation>Die Aktualisierung wurde abgebrochen. Die Gründe finden Sie unter &quot;Details&quot;.</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Die Aktualisierung läuft.&lt;/p&gt;&lt;p&gt;Möchten Sie sie wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Click to open &quot;%1://%2&quot;</source>
        <translation>Klicken, um &quot;%1://%2&quot; zu öffnen</translation>
    </message>
    <message>
        <source>The new updater could not be started: %1. If the temporary directory does not allow programs to run (noexec), set TMPDIR to one that does and start the update again.</source>
        <translation>Das neue Aktualisierungsprogramm konnte nicht gestartet werden: %1. Wenn im temporären Verzeichnis keine Programme laufen dürfen (noexec), setzen Sie TMPDIR auf ein Verzeichnis, in dem das möglich ist, und starten Sie die Aktualisierung erneut.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Invalid version nr (%1)</source>
        <translation>Ungültige Versionsnummer (%1)</translation>
    </message>
    <message>
        <source>Failed to query latest client
version from update server.</source>
        <translation>Die aktuelle Client-Version konnte
nicht vom Update-Server abgefragt werden.</translation>
    </message>
    <message>
        <source>Update server returned no version</source>
        <translation>Der Update-Server hat keine Version geliefert</translation>
    </message>
    <message>
        <source>Update server returned invalid version nr (%1)</source>
        <translation>Der Update-Server hat eine ungültige Versionsnummer geliefert (%1)</translation>
    </message>
    <message>
        <source>Unable to get temp directory.</source>
        <translation>Das temporäre Verzeichnis konnte nicht ermittelt werden.</translation>
    </message>
    <message>
        <source>Unable to create temp directory.</source>
        <translation>Das temporäre Verzeichnis konnte nicht angelegt werden.</translation>
    </message>
    <message>
        <source>The update server offers version %1, older than the installed version %2. Nothing was changed.</source>
        <translation>Der Update-Server bietet Version %1 an, die älter ist als die installierte Version %2. Es wurde nichts geändert.</translation>
    </message>
    <message>
        <source>The product ini does not name its product and version, so it could be another release; nothing was changed</source>
        <translation>Die Produkt-INI nennt weder Produkt noch Version und könnte daher zu einer anderen Veröffentlichung gehören; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The product ini is for %1, not for %2; nothing was changed</source>
        <translation>Die Produkt-INI gehört zu %1, nicht zu %2; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The product ini is for version %1, not for version %2; nothing was changed</source>
        <translation>Die Produkt-INI gehört zu Version %1, nicht zu Version %2; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>Version %1 is older than the installed version %2 and was refused; nothing was changed</source>
        <translation>Version %1 ist älter als die installierte Version %2 und wurde abgelehnt; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>Installing version %1 below the installed version %2, as --allow-downgrade asks</source>
        <translation>Version %1 wird unter der installierten Version %2 installiert, wie --allow-downgrade es verlangt</translation>
    </message>
    <message>
        <source>Patch %1 could not be used for %2 (%3); downloading the whole file %4 instead</source>
        <translation>Patch %1 konnte für %2 nicht verwendet werden (%3); stattdessen wird die ganze Datei %4 heruntergeladen</translation>
    </message>
    <message>
        <source>The product ini is the installed release&apos;s; its container is not downloaded</source>
        <translation>Die Produkt-INI ist die der installierten Version; ihr Container wird nicht heruntergeladen</translation>
    </message>
    <message>
        <source>Completing an interrupted installation</source>
        <translation>Eine unterbrochene Installation wird abgeschlossen</translation>
    </message>
    <message>
        <source>Undoing an interrupted installation</source>
        <translation>Eine unterbrochene Installation wird rückgängig gemacht</translation>
    </message>
    <message>
        <source>The interrupted installation could not be recovered completely; the next start tries again</source>
        <translation>Die unterbrochene Installation konnte nicht vollständig wiederhergestellt werden; der nächste Start versucht es erneut</translation>
    </message>
    <message>
        <source>Interrupted installation completed</source>
        <translation>Unterbrochene Installation abgeschlossen</translation>
    </message>
    <message>
        <source>Previous version restored</source>
        <translation>Vorherige Version wiederhergestellt</translation>
    </message>
    <message>
        <source>warning: could not restore &apos;%1&apos;</source>
        <translation>Warnung: &apos;%1&apos; konnte nicht wiederhergestellt werden</translation>
    </message>
    <message>
        <source>warning: could not remove &apos;%1&apos;</source>
        <translation>Warnung: &apos;%1&apos; konnte nicht entfernt werden</translation>
    </message>
    <message>
        <source>The installation&apos;s directory &apos;%1&apos; is a link to &apos;%2&apos;, which another user could change; nothing was changed</source>
        <translation>Das Verzeichnis &apos;%1&apos; der Installation ist ein Verweis auf &apos;%2&apos;, den ein anderer Benutzer ändern könnte; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The installation&apos;s directory &apos;%1&apos; is a link to &apos;%2&apos;, which is not a directory; nothing was changed</source>
        <translation>Das Verzeichnis &apos;%1&apos; der Installation ist ein Verweis auf &apos;%2&apos;, das kein Verzeichnis ist; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The installation&apos;s directory &apos;%1&apos; is a link to &apos;%2&apos;, which does not exist; nothing was changed</source>
        <translation>Das Verzeichnis &apos;%1&apos; der Installation ist ein Verweis auf &apos;%2&apos;, das es nicht gibt; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The installation&apos;s directory &apos;%1&apos; is a link to &apos;%2&apos;, which cannot be opened: %3; nothing was changed</source>
        <translation>Das Verzeichnis &apos;%1&apos; der Installation ist ein Verweis auf &apos;%2&apos;, das sich nicht öffnen lässt: %3; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>Could not check the installation&apos;s directory &apos;%1&apos;: %2; nothing was changed</source>
        <translation>Das Verzeichnis &apos;%1&apos; der Installation konnte nicht geprüft werden: %2; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The installation&apos;s &apos;%1&apos; is not a directory; nothing was changed</source>
        <translation>&apos;%1&apos; in der Installation ist kein Verzeichnis; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The path &apos;%1&apos; is not inside the installation; nothing was changed</source>
        <translation>Der Pfad &apos;%1&apos; liegt nicht in der Installation; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>The path &apos;%1&apos; leaves the installation; nothing was changed</source>
        <translation>Der Pfad &apos;%1&apos; führt aus der Installation hinaus; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>Could not check the installation: %1; nothing was changed</source>
        <translation>Die Installation konnte nicht geprüft werden: %1; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>No installation directory is set; nothing was changed</source>
        <translation>Es ist kein Installationsverzeichnis eingestellt; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>Could not open the installation directory &apos;%1&apos;: %2; nothing was changed</source>
        <translation>Das Installationsverzeichnis &apos;%1&apos; konnte nicht geöffnet werden: %2; es wurde nichts geändert</translation>
    </message>
    <message>
        <source>An interrupted installation in %1 could not be completed or undone; the updater stops so that its record is kept. Run `update --verify` once the cause (for example a full disk or missing permissions) is fixed.</source>
        <translation>Eine unterbrochene Installation in %1 konnte weder abgeschlossen noch rückgängig gemacht werden; das Aktualisierungsprogramm hält an, damit ihre Aufzeichnung erhalten bleibt. Führen Sie `update --verify` aus, sobald die Ursache (zum Beispiel eine volle Festplatte oder fehlende Berechtigungen) behoben ist.</translation>
    </message>
</context>
</TS>
