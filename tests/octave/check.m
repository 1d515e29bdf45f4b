function check(condition, message)
% CHECK  Fail the test with MESSAGE unless CONDITION holds.
  if ~condition
    error('test:failed', '%s', message);
  end
end
