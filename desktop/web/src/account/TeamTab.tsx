import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { initials } from "./account";
import { Avatar } from "./Avatar";
import { parseTeam, teamSubtitle, type Team, type TeamMember } from "./profile";

function Member({ member }: { member: TeamMember }) {
  const [imageFailed, setImageFailed] = useState(false);
  return (
    <li class="vesk-team-member">
      <Avatar
        imageUrl={imageFailed ? null : member.imageUrl}
        initials={initials(member.name, member.email)}
        onFailed={() => setImageFailed(true)}
      />
      <div class="vesk-team-text">
        <div class="vesk-team-name">
          {member.name || member.email}
          {member.isYou && <span class="vesk-badge">You</span>}
          {member.pro && <span class="vesk-badge">Pro</span>}
        </div>
        <div class="vesk-setting-description">
          {`${member.name !== "" ? `${member.email} · ` : ""}${member.words.toLocaleString()} words this month`}
        </div>
      </div>
    </li>
  );
}

/** The team tab: the people who share the user's work e-mail domain. */
export function TeamTab() {
  const core = useCore();
  const [team, setTeam] = useState<Team | null | undefined>(undefined);
  const settled = useRef(false);

  useEffect(() => {
    const load = () =>
      core.invoke("getTeamMembers").then(
        (answer) => {
          settled.current = true;
          setTeam(parseTeam(answer));
        },
        // A later failure keeps what an earlier answer showed.
        () => {
          if (!settled.current) setTeam(null);
          settled.current = true;
        },
      );
    void load();
    window.addEventListener("focus", load);
    return () => window.removeEventListener("focus", load);
  }, [core]);

  return (
    <div class="vesk-settings-rows">
      <section class="vesk-settings-card" aria-label="Your team">
        <h3 class="vesk-card-heading">Your team</h3>
        {team === undefined ? (
          <p class="vesk-setting-description" role="status">
            Loading…
          </p>
        ) : (
          <>
            <p class="vesk-setting-description">{teamSubtitle(team)}</p>
            {team === null || team.members.length === 0 ? (
              <p class="vesk-team-empty">No teammates yet.</p>
            ) : (
              <ul class="vesk-team">
                {team.members.map((member, index) => (
                  <Member key={member.userId || index} member={member} />
                ))}
              </ul>
            )}
          </>
        )}
      </section>
    </div>
  );
}
