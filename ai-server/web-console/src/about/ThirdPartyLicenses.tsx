import packages from "virtual:third-party-licenses";

// Loaded on demand by the About screen: every package the build carries,
// collapsed, with its notices exactly as stored.
export default function ThirdPartyLicenses() {
  return (
    <div className="licenses">
      {packages.map((item) => (
        <details key={`${item.ecosystem}:${item.name}:${item.version}`} className="license">
          <summary>{`${item.name} ${item.version} · ${item.license || "—"}`}</summary>
          <p className="license-ecosystem">{item.ecosystem}</p>
          {item.notices.map((notice) => (
            <section key={notice.name}>
              <h4>{notice.name}</h4>
              <pre>{notice.text}</pre>
            </section>
          ))}
        </details>
      ))}
    </div>
  );
}
