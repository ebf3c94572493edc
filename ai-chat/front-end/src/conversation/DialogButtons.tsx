// The footer of a main-screen dialog: the way out, then the dialog's action.
export function DialogButtons({ cancel, action, style, disabled, onCancel, onAction }: {
  cancel: string; action: string; style: string; disabled?: boolean; onCancel: () => void; onAction: () => void;
}) {
  return (
    <>
      <button type="button" onClick={onCancel}>{cancel}</button>
      <button type="button" className={style} disabled={disabled} onClick={onAction}>{action}</button>
    </>
  );
}
