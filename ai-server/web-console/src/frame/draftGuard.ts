// The unsaved-draft guard's registry: which settings drafts are dirty, and
// what leaving does to them.

export interface DraftSource {
  dirty: boolean;
  discard: () => void;
  save?: () => Promise<boolean>;
}

export class DraftRegistry {
  private readonly sources = new Map<string, DraftSource>();

  register(name: string, source: DraftSource) {
    this.sources.set(name, source);
  }

  clear(name: string) {
    this.sources.delete(name);
  }

  dirty(): [string, DraftSource][] {
    return [...this.sources].filter(([, source]) => source.dirty);
  }

  dirtyCount(): number {
    return this.dirty().length;
  }

  /** "Save and continue" is offered for exactly one dirty source that can save. */
  savable(): DraftSource | null {
    const dirty = this.dirty();
    return dirty.length === 1 && dirty[0][1].save ? dirty[0][1] : null;
  }

  discardAll() {
    for (const [, source] of this.dirty()) source.discard();
    this.sources.clear();
  }

  /** True when the save succeeded and the registry was emptied. */
  async saveAndEmpty(): Promise<boolean> {
    const source = this.savable();
    if (!source?.save) return false;
    let saved = false;
    try {
      saved = await source.save();
    } catch {
      saved = false;
    }
    if (saved) this.sources.clear();
    return saved;
  }
}
