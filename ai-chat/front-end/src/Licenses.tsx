import packages from 'virtual:third-party-licenses';
import type { LicensePackage } from 'virtual:third-party-licenses';

// The outside components the program and its front end are built with, one
// collapsible entry each, in the order the build listed them.
export function LicenseList({ list }: { list: readonly LicensePackage[] }) {
  return (
    <div className="licenses">
      {list.map((entry) => (
        <details key={`${entry.ecosystem}:${entry.name}@${entry.version}`} className="license-entry">
          <summary>{`${entry.name} ${entry.version} · ${entry.license}`}</summary>
          {entry.notices.map((notice, index) => (
            <pre key={index} className="license-notice">
              {notice.text}
            </pre>
          ))}
        </details>
      ))}
    </div>
  );
}

export default function Licenses() {
  return <LicenseList list={packages} />;
}
