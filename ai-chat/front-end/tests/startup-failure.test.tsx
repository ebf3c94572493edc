// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { StartupFailure, startupFailure } from '../src/StartupFailure';

function setLanguages(languages: string[]) {
  Object.defineProperty(navigator, 'languages', { value: languages, configurable: true });
}

afterEach(() => cleanup());

describe('the start failure in the page address', () => {
  it.each([
    ['?startup_failure=LOCAL_DATABASE_CORRUPT&file=%2Fhome%2Fa%20b%2Fhistory.sqlite3', { code: 'LOCAL_DATABASE_CORRUPT', file: '/home/a b/history.sqlite3' }],
    ['?startup_failure=HISTORY_BUSY', { code: 'HISTORY_BUSY', file: '' }],
    ['', null],
    ['?file=%2Fx', null],
    ['?startup_failure=not%20a%20code&file=%2Fx', null],
  ])('%s', (search, expected) => {
    expect(startupFailure(search)).toEqual(expected);
  });
});

describe('the start failure window', () => {
  it('says what happened and where the file is, in the desktop language', () => {
    setLanguages(['de-DE']);
    const file = '/home/jana/.local/share/Tavrin/AI-Chat/history.sqlite3';
    render(<StartupFailure failure={{ code: 'LOCAL_DATABASE_CORRUPT', file }} />);
    expect(screen.getByRole('heading').textContent).toBe('AI Chat konnte seinen Verlauf nicht öffnen');
    expect(screen.getByRole('alert').textContent).toContain('Der Verlauf auf diesem Computer ist beschädigt');
    expect(screen.getByText(file)).toBeTruthy();
    expect(screen.getByText('LOCAL_DATABASE_CORRUPT')).toBeTruthy();
    expect(document.documentElement.lang).toBe('de');
  });

  it('without an explanation for the code names only the file and the code', () => {
    setLanguages(['en-US']);
    render(<StartupFailure failure={{ code: 'LOCAL_DATABASE_UNAVAILABLE', file: '/d/history.sqlite3' }} />);
    const paragraphs = [...screen.getByRole('alert').querySelectorAll('p')].map((p) => p.textContent);
    expect(paragraphs).toEqual(['Nothing was changed. The history file is here:']);
    expect(screen.getByText('/d/history.sqlite3')).toBeTruthy();
  });
});
