// @vitest-environment jsdom
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import packages from 'virtual:third-party-licenses';
import { readFileSync } from 'node:fs';
import { debianLicense } from '../../../ai-server/web-console/build-tools/third-party-licenses';
import { LicenseList } from '../src/Licenses';

afterEach(cleanup);

describe('licence viewer', () => {
  const list = [
    { name: 'alpha', version: '1.2.3', ecosystem: 'npm', license: 'MIT', repository: 'https://example.com/alpha',
      notices: [{ name: 'LICENSE', text: 'line one\n  line two' }, { name: 'NOTICE', text: 'second notice' }] },
    { name: 'libbeta', version: '2.0-1', ecosystem: 'debian', license: 'LGPL-2.1+', repository: '', notices: [] },
  ];

  it('shows one collapsed entry per record, in order, with only summary and notice texts', () => {
    const { container } = render(<LicenseList list={list} />);
    const entries = [...container.querySelectorAll('details')];
    expect(entries.map((entry) => entry.querySelector('summary')?.textContent)).toEqual(['alpha 1.2.3 · MIT', 'libbeta 2.0-1 · LGPL-2.1+']);
    expect(entries.every((entry) => !entry.open)).toBe(true);
    expect([...entries[0].querySelectorAll('pre')].map((pre) => pre.textContent)).toEqual(['line one\n  line two', 'second notice']);
    expect(entries[1].querySelectorAll('pre')).toHaveLength(0);
    const text = container.textContent ?? '';
    for (const hidden of ['npm', 'debian', 'example.com', 'LICENSE', 'NOTICE']) expect(text).not.toContain(hidden);
    expect(container.querySelectorAll('a, input, button')).toHaveLength(0);
  });
});

describe('generated licence list', () => {
  const names = packages.map((entry) => entry.name);

  it('carries what the bundle is built from and nothing of the tooling or tests', () => {
    for (const name of ['react', 'react-dom', 'react-markdown', 'remark-gfm', 'lucide-react', 'scheduler']) expect(names).toContain(name);
    for (const name of ['vite', 'vitest', 'typescript', 'jsdom', '@testing-library/react', 'playwright-core']) expect(names).not.toContain(name);
    expect(names.filter((name) => name.startsWith('@types/'))).toEqual([]);
    for (const entry of packages) {
      expect(entry.version, entry.name).not.toBe('');
      expect(entry.license.trim(), entry.name).not.toBe('');
      expect(entry.notices.length, entry.name).toBeGreaterThan(0);
      expect(entry.notices.every((notice) => notice.text.trim() !== ''), entry.name).toBe(true);
    }
  });

  // The Debian part exists when the build names the packages (CMake does).
  it.skipIf(!process.env.TAVRIN_LICENSE_PACKAGES)('holds the copyright file of every linked Debian package', () => {
    const wanted = process.env.TAVRIN_LICENSE_PACKAGES!.split(/[;,\s]+/).filter(Boolean);
    const debian = packages.filter((entry) => entry.ecosystem === 'debian');
    expect(debian.map((entry) => entry.name).sort()).toEqual([...new Set(wanted)].sort());
    expect(debian.find((entry) => entry.name === 'libwebkit2gtk-4.1-0')?.notices[0].text).toMatch(/Copyright/);
    expect(debian.filter((entry) => entry.name.endsWith('-dev')).map((entry) => entry.name)).toEqual([]);
  });

  // Copyright files in prose name no licence field; their wording does.
  it.each([
    ['libc6', 'LGPL-2.1+'],
    ['libgcc-s1', 'GPL-3+ with GCC-exception-3.1'],
    ['libstdc++6', 'GPL-3+ with GCC-exception-3.1'],
    ['libfmt9', 'Expat with embedded exception'],
  ])('the Debian copyright file of %s names %s', (name, license) => {
    expect(debianLicense(readFileSync(`/usr/share/doc/${name}/copyright`, 'utf8'))).toBe(license);
  });
});
