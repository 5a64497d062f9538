/** A person's picture, or two letters where there is none or it fails to load. */
export function Avatar({ imageUrl, initials, onFailed }: { imageUrl: string | null; initials: string; onFailed: () => void }) {
  return (
    <span class="vesk-avatar" aria-hidden="true">
      {imageUrl !== null ? <img src={imageUrl} alt="" onError={onFailed} /> : initials}
    </span>
  );
}
