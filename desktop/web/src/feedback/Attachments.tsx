import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logError } from "../log";
import { extensionOf, formatDuration, formatSize, roleLabel, type DraftItem } from "./model";

/** An object URL of a draft item's bytes while the caller is mounted; null until they arrive. */
function useItemUrl(item: DraftItem, wanted: boolean, failure: string): string | null {
  const core = useCore();
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    let made: string | null = null;
    core.invoke("feedbackDraftBytes", { id: item.id }).then(
      (bytes) => {
        if (!live) return;
        made = URL.createObjectURL(new Blob([bytes], { type: item.mime }));
        setUrl(made);
      },
      (error) => logError(`${failure}${String(error)}`),
    );
    return () => {
      live = false;
      if (made !== null) URL.revokeObjectURL(made);
    };
  }, [core, item.id, wanted]);
  return url;
}

const isImage = (item: DraftItem) => item.mime.startsWith("image/");
const isVideo = (item: DraftItem) => item.mime.startsWith("video/");

export function AttachmentTile({ item, onPreview, onRemove }: { item: DraftItem; onPreview: () => void; onRemove: () => void }) {
  const still = isImage(item) || isVideo(item);
  const url = useItemUrl(item, still, "[feedback] preview failed: ");
  return (
    <li class="vesk-fb-item">
      <button type="button" class="vesk-fb-thumb" aria-label={`Preview ${item.name}`} onClick={onPreview}>
        {url !== null && isImage(item) && <img src={url} alt="" />}
        {url !== null && isVideo(item) && <video src={url} muted preload="metadata" />}
        {!still && <span class="vesk-fb-ext">{extensionOf(item.name)}</span>}
        {item.role === "recording" && <span class="vesk-fb-length">▶ {formatDuration(item.duration_ms ?? 0)}</span>}
      </button>
      <span class="vesk-fb-item-role">{roleLabel(item.role)}</span>
      <span class="vesk-fb-item-name" title={item.name}>
        {formatSize(item.bytes)} · {item.name}
      </span>
      <button type="button" class="vesk-fb-remove" aria-label={`Remove ${item.name}`} title="Remove" onClick={onRemove}>
        ×
      </button>
    </li>
  );
}

export function PreviewDialog({ item, onClose }: { item: DraftItem; onClose: () => void }) {
  const playable = isImage(item) || isVideo(item) || item.mime.startsWith("audio/");
  const url = useItemUrl(item, playable, "[feedback] preview failed: ");
  const close = useRef<HTMLButtonElement>(null);

  // With the picture on screen, not a frame later: an Escape pressed at once
  // must close the preview, not ask to discard the report behind it.
  useLayoutEffect(() => {
    close.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      // Taken here, so the feedback dialog behind stays open.
      event.preventDefault();
      event.stopPropagation();
      onClose();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <div class="vesk-fb-preview-backdrop" onClick={(event) => event.target === event.currentTarget && onClose()}>
      <div class="vesk-fb-preview" role="dialog" aria-modal="true" aria-label={`Preview of ${item.name}`}>
        {url !== null && isImage(item) && <img src={url} alt={item.name} />}
        {url !== null && isVideo(item) && <video src={url} controls autoPlay />}
        {url !== null && item.mime.startsWith("audio/") && <audio src={url} controls autoPlay />}
        {!playable && (
          <p>
            {item.name} · {formatSize(item.bytes)}. We send it as it is.
          </p>
        )}
        <button ref={close} type="button" class="vesk-btn" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
