// The toolbar's Format split button: the main part formats, the arrow opens the formatting and hint options.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check, ChevronDown, Circle, WandSparkles } from "lucide-react";
import { Fragment } from "react";
import { EDGE, MENU_FIT } from "../lib/popup";
import { Tip } from "../lib/Tip";
import { TOOLBAR_LABEL } from "./QueryToolbar";
import type { FormatterSettings } from "../sql/format";
import type { EditorSettings } from "../sql/settings";

interface Props {
  onFormat(): void;
  settings: FormatterSettings;
  update(patch: Partial<FormatterSettings>): void;
  editor: EditorSettings;
  updateEditor(patch: Partial<EditorSettings>): void;
}

type Key = "keywordCase" | "indent" | "indentStyle" | "logicalOperatorNewline" | "linesBetweenQueries";

export const FORMAT_GROUPS: { label: string; key: Key; entries: [string, string | number][] }[] = [
  { label: "Keywords", key: "keywordCase", entries: [["UPPER CASE", "upper"], ["lower case", "lower"], ["Leave as typed", "preserve"]] },
  { label: "Indent", key: "indent", entries: [["2 spaces", 2], ["4 spaces", 4]] },
  {
    label: "Layout",
    key: "indentStyle",
    entries: [["Standard", "standard"], ["Tabular, keywords left", "tabularLeft"], ["Tabular, keywords right", "tabularRight"]],
  },
  { label: "AND / OR", key: "logicalOperatorNewline", entries: [["At the start of the line", "before"], ["At the end of the line", "after"]] },
  { label: "Between statements", key: "linesBetweenQueries", entries: [["1 blank line", 1], ["2 blank lines", 2]] },
];

const FORMAT_TIP =
  "Format the selection, or the whole document (Shift+Alt+F). Only layout and letter case change — the statement itself never does.";

const part = "flex h-7 items-center gap-1.5 px-2 text-xs hover:bg-accent";
const item =
  "relative flex items-center rounded py-1.5 pl-7 pr-2 outline-none data-[highlighted]:bg-accent data-[disabled]:opacity-40";
const label = "px-2 pb-0.5 pt-1.5 text-[10px] font-medium uppercase tracking-wide text-muted-foreground";

export function FormatButton({ onFormat, settings, update, editor, updateEditor }: Props) {
  return (
    <div className="flex shrink-0 items-center rounded-md" data-testid="format-button">
      <Tip label={FORMAT_TIP}>
        <button type="button" aria-label="Format" className={`${part} rounded-l-md`} onClick={onFormat}>
          <WandSparkles className="size-3.5" />
          <span className={TOOLBAR_LABEL}>Format</span>
        </button>
      </Tip>
      <Menu.Root>
        <Tip label="Formatting and hint options">
          <Menu.Trigger asChild>
            <button type="button" aria-label="Formatting options" className={`${part} rounded-r-md px-1`}>
              <ChevronDown className="size-3.5" />
            </button>
          </Menu.Trigger>
        </Tip>
        <Menu.Portal>
          <Menu.Content
            align="start"
            sideOffset={4}
            collisionPadding={EDGE}
            className={`z-50 min-w-56 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-md ${MENU_FIT}`}
            data-testid="format-menu"
          >
            <Menu.Label className={label}>Hints</Menu.Label>
            <Menu.CheckboxItem
              className={item}
              checked={editor.autoAlias}
              onCheckedChange={(on) => updateEditor({ autoAlias: on === true })}
            >
              <Menu.ItemIndicator className="absolute left-2">
                <Check className="size-3.5" />
              </Menu.ItemIndicator>
              Add table aliases automatically
            </Menu.CheckboxItem>
            {FORMAT_GROUPS.map((g) => (
              <Fragment key={g.key}>
                <Menu.Separator className="my-1 h-px bg-border" />
                <Menu.Label className={label}>{g.label}</Menu.Label>
                <Menu.RadioGroup
                  value={String(settings[g.key])}
                  onValueChange={(v) => {
                    const entry = g.entries.find(([, value]) => String(value) === v);
                    if (entry) update({ [g.key]: entry[1] } as Partial<FormatterSettings>);
                  }}
                >
                  {g.entries.map(([text, value]) => (
                    <Menu.RadioItem key={text} value={String(value)} className={item}>
                      <Menu.ItemIndicator className="absolute left-2.5">
                        <Circle className="size-2 fill-current" />
                      </Menu.ItemIndicator>
                      {text}
                    </Menu.RadioItem>
                  ))}
                </Menu.RadioGroup>
              </Fragment>
            ))}
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
    </div>
  );
}
