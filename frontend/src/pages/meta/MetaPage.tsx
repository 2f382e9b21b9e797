import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { errorMessage, get } from "../../lib/api";
import { pageData } from "../../lib/page";
import { openLink } from "../../lib/window";
import { PageBar } from "../../lib/PageBar";

// About Orvelle: what is running, where its files are, and its documents.
export function MetaPage() {
  const data = pageData();
  const settingsFile = useSignal<string | null>(null);
  const problem = useSignal<string | null>(null);
  const loadFile = () => {
    problem.value = null;
    get<{ settings_file: string }>("/api/settings")
      .then((r) => (settingsFile.value = r.settings_file))
      .catch((err) => (problem.value = errorMessage(err)));
  };
  // Once on opening; loadFile writes only this page's signals, whose identity never changes.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  useEffect(loadFile, []);
  const facts: [string, string][] = [
    ["Version", data.version],
    ["Platform", data.platform],
    ["Running as", data.is_app ? "desktop app" : "server (open in a browser)"],
    ["Build", data.frozen ? "packaged" : "from source"],
  ];
  if (data.debug) facts.push(["Debug mode", "on"]);
  return (
    <div class="meta-page">
      <PageBar title="About Orvelle" />
      <div class="meta-body">
        <p class="meta-lead">
          Orvelle {data.version}, a fast desktop client for your IMAP and SMTP mail.
        </p>
        <dl class="meta-facts">
          {facts.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
          <div>
            <dt>Settings file</dt>
            <dd>
              {settingsFile.value ? (
                <code>{settingsFile.value}</code>
              ) : problem.value ? (
                <span role="alert">
                  Could not read it: {problem.value}{" "}
                  <button type="button" class="link-button" onClick={loadFile}>
                    Retry
                  </button>
                </span>
              ) : (
                <span class="muted">Loading…</span>
              )}
            </dd>
          </div>
        </dl>
        <nav aria-label="More about Orvelle">
          <ul class="meta-links">
            <li>
              <a href="/meta-file/CHANGELOG.md">What's new (change log)</a>
            </li>
            <li>
              <a href="/settings">Settings</a>
            </li>
            <li>
              <a href="/contacts">Contacts</a>
            </li>
            {data.website_url && (
              <li>
                <a
                  href={data.website_url}
                  onClick={(e) => {
                    e.preventDefault();
                    openLink(data.website_url);
                  }}
                >
                  Website
                </a>
              </li>
            )}
          </ul>
        </nav>
      </div>
    </div>
  );
}
